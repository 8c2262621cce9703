// The log of one run of the bootstrap, kept in the store's "logs" folder for
// support: what the program is and runs on, what it asked of the server, what
// the library said beyond its codes, and how the run ended.
#pragma once

#include <kelvaris/http_update.hpp>
#include <platform/platform.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::bootstrap {

namespace fs = std::filesystem;

// The runs a store keeps logs of, and the most bytes one log holds.
inline constexpr std::size_t keptLogs = 10;
inline constexpr std::size_t maxLogBytes = 256 * 1024;

// Writing never fails and never holds the run up: the lines are gathered in
// memory (bounded: lines past the bound are counted, never kept, and the
// final lines always fit) and written without a flush; a folder or a file that
// cannot be made or written leaves the run without a log, and nothing else
// changes. No secret is written, and every path is written relative to the
// local data folder ("<data>") or the home folder ("~"), so that a pasted log
// names no user.
//
// The file is "logs/run-NNNNNNNNNN.log" in the store, numbered one above the
// highest there; the oldest go, so that the folder holds keptLogs runs.
class RunLog {
public:
    // The log of this process's run: one process runs one command.
    static RunLog& current();

    // Begins the log of `command` on the store at root, made when missing
    // (a start's store is made by its first fetch anyway): the program's
    // version, the system's, the release server and the free space now.
    void open(const fs::path& root, std::string_view command) noexcept;
    bool opened() const noexcept { return root_.has_value(); }

    // One line of the run, stamped with the seconds since it began.
    void note(std::string_view text) noexcept;
    // The fetch's diagnostics and requests go to the log (where it is open).
    void attach(update::FetchControls& controls);

    // Writes what is noted so far, before the run hands over to the client.
    void write() noexcept;
    // The run's last line, the free space then, and the log written.
    void finish(std::string_view finalLine) noexcept;

    // The folder of the log as a player finds it ("%LOCALAPPDATA%\...\logs"
    // on Windows), once a log was written; empty otherwise.
    std::string shownFolder() const;

    // text with the local data folder and the home folder written as "<data>"
    // and "~", and line breaks as spaces.
    std::string scrubbed(std::string_view text) const;

private:
    using Clock = std::chrono::steady_clock;

    void prepare() const;
    void add(std::string line) noexcept;
    void freeSpace(std::string_view when) noexcept;
    bool create() noexcept;

    std::optional<fs::path> root_;
    update::platform::Directory logs_;
    std::optional<update::platform::File> file_;
    std::string text_;
    std::size_t written_ = 0;
    std::size_t dropped_ = 0;
    bool finished_ = false;
    Clock::time_point started_{};
    mutable std::vector<std::pair<std::string, std::string>> replacements_;
    mutable bool prepared_ = false;
};

// A path as UTF-8, whatever the system's narrow encoding: every path can be
// written.
std::string pathText(const fs::path& path);

// One line of a log as `report` shows it: when the run started, its command
// and its last line ("unfinished" for a run that never wrote one).
struct LoggedRun {
    std::string started;
    std::string command;
    std::string outcome;
};
// The runs logged in the store at root, oldest first; none without logs.
std::vector<LoggedRun> loggedRuns(const update::platform::Directory& root);

}  // namespace kelvaris::bootstrap
