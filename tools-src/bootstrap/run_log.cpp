// The log of one run of the bootstrap (run_log.hpp).
#include "run_log.hpp"

#include "compiled_policy.hpp"

#include <base/diagnostics.hpp>
#include <store/store.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace kelvaris::bootstrap {

namespace platform = update::platform;
using platform::Directory;
using platform::File;

namespace {

// Room kept for the last lines (free space, final line) and the note of what
// was dropped, so that they always fit under the bound.
constexpr std::size_t finalRoom = 8 * 1024;
// Counted without the line break that add appends. The at most three lines finish adds therefore
// take up to 3 * 1025 = 3075 bytes, well inside finalRoom.
constexpr std::size_t maxLineBytes = 1024;
constexpr std::string_view logPrefix = "run-";
constexpr std::string_view logSuffix = ".log";
constexpr std::size_t logDigits = 10;

// The number of a log's name "run-NNNNNNNNNN.log"; none for any other name.
std::optional<std::uint64_t> logNumber(std::string_view name) {
    // The length must match exactly, so "run-0000000007.log" (18 characters) gives 7 and
    // "run-7.log" gives none. Ten digits cannot overflow the 64-bit number.
    if (name.size() != logPrefix.size() + logDigits + logSuffix.size() ||
        !name.starts_with(logPrefix) || !name.ends_with(logSuffix))
        return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : name.substr(logPrefix.size(), logDigits)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return number;
}

// The inverse of logNumber for numbers of at most ten digits: 42 becomes "run-0000000042.log".
std::string logName(std::uint64_t number) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(number));
    return std::string(logPrefix) + digits + std::string(logSuffix);
}

// The logs in the folder, by number.
std::vector<std::pair<std::uint64_t, std::string>> logsIn(const Directory& logs) {
    std::vector<std::pair<std::uint64_t, std::string>> found;
    logs.list([&](const std::string& name, platform::Kind kind) {
        // A folder or other entry that merely bears a log's name is neither counted, removed nor
        // reported.
        if (kind != platform::Kind::Regular) return;
        if (const std::optional<std::uint64_t> number = logNumber(name))
            found.emplace_back(*number, name);
    });
    // Pairs compare by number first, so create can take the highest from the back and remove from
    // the front, and loggedRuns lists oldest first.
    std::sort(found.begin(), found.end());
    return found;
}

// "2026-12-31T01:02:03Z"
std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    const std::tm* utc = std::gmtime(&now);
    if (!utc) return "unknown";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
    return text;
}

std::string_view formName(update::RequestForm form) {
    switch (form) {
        case update::RequestForm::Raw:
            return "raw";
        case update::RequestForm::Compressed:
            return "compressed";
        case update::RequestForm::Patch:
            return "patch";
        default:
            return "metadata";
    }
}

// Every spelling of a folder that a text may hold.
void spellings(const std::optional<fs::path>& folder, const std::string& shown,
               std::vector<std::pair<std::string, std::string>>& into) {
    // A bare root such as "/" is skipped: replacing it would rewrite every separator in a text.
    if (!folder || folder->empty() || !folder->has_relative_path()) return;
    const std::u8string generic = folder->generic_u8string();
    // On Windows the two differ in their separators, and a text may hold either. Where spellings
    // coincide, the loop below keeps one.
    std::vector<std::string> texts{pathText(*folder), std::string(generic.begin(), generic.end())};
    try {
        // And as the system's narrow encoding writes it, where it can.
        texts.push_back(folder->string());
    } catch (...) {
    }
    for (const std::string& text : texts)
        if (std::find_if(into.begin(), into.end(), [&](const auto& r) { return r.first == text; }) ==
            into.end())
            into.emplace_back(text, shown);
}

}  // namespace

std::string pathText(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Made on the first call and kept until the process ends, so the callbacks attach hands out can
// hold a plain pointer to it.
RunLog& RunLog::current() {
    static RunLog log;
    return log;
}

// Only gathers the opening lines in text_; the file itself is made by the first write. root_ is
// set after both folders are open, so opened() also vouches for logs_. These lines go through add,
// without a time stamp, because loggedRuns looks for their keys at the start of a line.
void RunLog::open(const fs::path& root, std::string_view command) noexcept {
    try {
        started_ = Clock::now();
        prepare();
        const Directory store = Directory::named(root, platform::Missing::Create);
        logs_ = store.child(update::detail::logsName, platform::Missing::Create);
        root_ = root;
        add("kelvaris-bootstrap " KELVARIS_VERSION " launcher-version " +
            std::to_string(tool::compiledLauncherVersion));
        add("system " + platform::systemVersion());
        add("started " + utcNow());
        add("command " + std::string(command));
        add("store " + scrubbed(pathText(root)));
        add("base-url " + std::string(tool::compiledBaseUrl));
        freeSpace("start");
    } catch (...) {
        // No folder for the log: the run goes on without one.
        root_.reset();
        // Lines already gathered stay in text_, but with root_ empty write returns before using
        // them.
        logs_ = Directory();
    }
}

void RunLog::prepare() const {
    if (prepared_) return;
    prepared_ = true;
    // The data folder first: it lies inside the home folder.
    spellings(platform::localDataFolder(), "<data>", replacements_);
    // With home "/home/a" and data "/home/a/.local/share", the path "/home/a/.local/share/x"
    // becomes "<data>/x". In the other order it would become "~/.local/share/x", and the data
    // folder would no longer match.
    spellings(platform::homeFolder(), "~", replacements_);
}

std::string RunLog::scrubbed(std::string_view text) const {
    prepare();
    // Each search resumes behind the text just put in, so a replacement is not searched again for
    // the same folder and the loop ends.
    std::string out(text);
    for (const auto& [from, to] : replacements_)
        for (std::size_t at = out.find(from); at != std::string::npos;
             at = out.find(from, at + to.size()))
            out.replace(at, from.size(), to);
    // One text must stay one line: a break inside it could start a line that loggedRuns takes for
    // "final ".
    std::replace(out.begin(), out.end(), '\n', ' ');
    std::replace(out.begin(), out.end(), '\r', ' ');
    return out;
}

void RunLog::add(std::string line) noexcept {
    try {
        if (line.size() > maxLineBytes) line.resize(maxLineBytes);
        line += '\n';
        // Ordinary lines stop at 262144 - 8192 = 253952 bytes. Once finish has set finished_, the
        // check is passed over and the closing lines use the reserved room. A short line can still
        // be kept after a longer one was dropped.
        if (!finished_ && text_.size() + line.size() > maxLogBytes - finalRoom) {
            ++dropped_;
            return;
        }
        text_ += line;
    } catch (...) {
        // Out of memory: the line is lost, the run goes on.
    }
}

void RunLog::note(std::string_view text) noexcept {
    if (!opened() || finished_) return;
    try {
        const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        char stamp[32];
        // After one and a half seconds the stamp is "+1.500 ". Standing first, it also keeps a
        // noted text that begins with "final " from being read as the run's outcome.
        std::snprintf(stamp, sizeof stamp, "+%.3f ", seconds);
        add(stamp + scrubbed(text));
    } catch (...) {
    }
}

void RunLog::attach(update::FetchControls& controls) {
    if (!opened()) return;
    // Replaces a callback already set in controls. Both callbacks hold this log by pointer, so it
    // must outlive their use.
    controls.onDiagnostic = [this](std::string_view text) {
        note("diagnostic " + std::string(text));
    };
    controls.onRequest = [this](const update::FetchRequest& request) {
        // Gives, for example, "request patch <url> status=206 bytes=4096 ms=35"; the failure and
        // the reason follow only when they are not empty.
        std::string line = "request " + std::string(formName(request.form)) + " " +
                           std::string(request.url) + " status=" +
                           std::to_string(request.status) + " bytes=" +
                           std::to_string(request.bytes) + " ms=" +
                           std::to_string(request.milliseconds);
        if (!request.failure.empty()) line += " failed=" + std::string(request.failure);
        if (!request.reason.empty()) line += " (" + std::string(request.reason) + ")";
        note(line);
    };
}

void RunLog::freeSpace(std::string_view when) noexcept {
    try {
        add("free-space-" + std::string(when) + " " + std::to_string(logs_.freeBytes()));
    } catch (...) {
        // Reached when the free space cannot be read, so the log still has its line for this
        // moment.
        add("free-space-" + std::string(when) + " unknown");
    }
}

bool RunLog::create() noexcept {
    try {
        const auto logs = logsIn(logs_);
        // Gaps are not filled: after 3 and 7 comes 8. In the removal below, ten logs lose one and
        // twelve lose three, leaving nine beside the new one.
        std::uint64_t next = logs.empty() ? 1 : logs.back().first + 1;
        // The oldest go first, so that with this run's the folder holds
        // keptLogs.
        for (std::size_t i = 0; i + keptLogs <= logs.size(); ++i)
            logs_.removeFile(logs[i].second);
        // Another run may take a number meanwhile: the next one is tried.
        for (int attempt = 0; attempt < 8; ++attempt, ++next) {
            try {
                file_.emplace(logs_, logName(next), File::Mode::New);
                return true;
            } catch (const update::Error&) {
                // If the name exists, another run took it and the next number is worth trying. If
                // it is still missing, the failure had another cause and more attempts would not
                // help.
                if (logs_.kind(logName(next)) == platform::Kind::Missing) return false;
            }
        }
    } catch (...) {
    }
    return false;
}

void RunLog::write() noexcept {
    if (!opened()) return;
    try {
        if (!file_ && !create()) {
            root_.reset();  // no log for this run
            return;
        }
        // Only the part not yet written goes out: after 900 bytes, a text grown to 1500 adds the
        // last 600. written_ moves on once the write has succeeded.
        if (written_ < text_.size()) {
            file_->write(std::string_view(text_).substr(written_));
            written_ = text_.size();
        }
    } catch (...) {
        // Clearing both makes opened() false, so later notes and writes do nothing and shownFolder
        // gives an empty text.
        file_.reset();
        root_.reset();
    }
}

void RunLog::finish(std::string_view finalLine) noexcept {
    if (!opened() || finished_) return;
    try {
        // Set before the closing lines are added, since it lifts the bound in add; it also shuts
        // out later notes and a second finish.
        finished_ = true;
        if (dropped_ > 0) add(std::to_string(dropped_) + " further lines dropped");
        freeSpace("end");
        add("final " + scrubbed(finalLine));
    } catch (...) {
    }
    // Outside the try, so the lines gathered so far are written even when a closing line could not
    // be built.
    write();
}

std::string RunLog::shownFolder() const {
    if (!file_ || !root_) return {};
    try {
#ifdef _WIN32
        std::string shown = "%LOCALAPPDATA%";
        for (const std::string_view part : tool::compiledPrivateFolder)
            shown += "\\" + std::string(part);
        const std::optional<fs::path> data = platform::localDataFolder();
        fs::path expected = data ? *data : fs::path();
        for (const std::string_view part : tool::compiledPrivateFolder)
            expected /= std::string(part);
        // The short form is shown only when it leads to this very store; a store elsewhere is
        // shown by its full path.
        if (!data || expected != *root_) shown = pathText(*root_);
        return shown + "\\" + update::detail::logsName;
#else
        return scrubbed(pathText(*root_ / update::detail::logsName));
#endif
    } catch (...) {
        return {};
    }
}

std::vector<LoggedRun> loggedRuns(const Directory& root) {
    std::vector<LoggedRun> runs;
    if (root.kind(update::detail::logsName) != platform::Kind::Directory) return runs;
    const Directory logs = root.child(update::detail::logsName, platform::Missing::Fail);
    for (const auto& [number, name] : logsIn(logs)) {
        // These stand for whatever the log lacks: a run that stopped before finish keeps
        // "unfinished".
        LoggedRun run{"unknown", "unknown", "unfinished"};
        std::string text;
        try {
            text = platform::readSmall(logs, name, maxLogBytes);
        } catch (const update::Error&) {
            // The run is still listed, with its start and command unknown, and the empty text
            // skips the loop below.
            run.outcome = "unreadable";
        }
        std::size_t at = 0;
        while (at < text.size()) {
            // A last line without a break ends at the text's end; at then passes the size and the
            // loop stops.
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string_view line = std::string_view(text).substr(at, end - at);
            at = end + 1;
            // The key must open the line, so "command fetch" gives "fetch". If a key occurs twice,
            // the later line counts.
            const auto value = [&](std::string_view key, std::string& into) {
                if (line.starts_with(key)) into = std::string(line.substr(key.size()));
            };
            value("started ", run.started);
            value("command ", run.command);
            value("final ", run.outcome);
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

}  // namespace kelvaris::bootstrap
