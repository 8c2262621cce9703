// The commands of the bootstrap program: verify, install, active, launch,
// fetch, start and report.
#include "bootstrap.hpp"

#include "compiled_policy.hpp"
#include "run_log.hpp"
#include "self_update.hpp"
#include "tool_common.hpp"

#include <base/failure.hpp>
#include <verification/manifest.hpp>
#include <kelvaris/http_update.hpp>
#include <platform/platform.hpp>
#include <store/store.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

namespace kelvaris::bootstrap {

namespace {

// The release server, fixed at build time.
update::HttpSource compiledSource() {
    update::HttpSource source;
    source.baseUrl = std::string(tool::compiledBaseUrl);
    for (const std::string_view mirror : tool::compiledMirrorUrls)
        source.mirrorUrls.emplace_back(mirror);
    source.testLoopbackHttp = tool::compiledTestLoopbackHttp;
    source.requestTimeoutMs = tool::compiledRequestTimeoutMs;
    source.proxy = tool::compiledSystemProxy ? update::Proxy::System : update::Proxy::None;
    return source;
}

// "512 KiB", "12.3 MiB", "1.50 GiB".
std::string amount(double bytes) {
    char text[32];
    if (bytes < 1024.0 * 1024.0)
        std::snprintf(text, sizeof text, "%.0f KiB", bytes / 1024.0);
    else if (bytes < 1024.0 * 1024.0 * 1024.0)
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    else
        std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
    return text;
}

// One line on standard error, redrawn in place while a fetch runs, for a
// player watching a terminal: bytes, rate, time left and files. Shown only
// when standard error is a terminal; otherwise the fetch gets no hooks at
// all and the program's output is exactly what it is without the line. The
// line is wiped when the fetch ends, so a receipt or a rejection prints as
// it would without it. Plain spaces overwrite what a longer line left, so no
// terminal control sequence is needed.
class ProgressLine {
public:
    ProgressLine() : shown_(update::platform::standardErrorIsTerminal()) {}
    ~ProgressLine() {
        if (width_ > 0) std::cerr << '\r' << std::string(width_, ' ') << '\r' << std::flush;
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    update::FetchControls controls() {
        update::FetchControls controls;
        if (shown_) controls.onProgress = [this](const update::FetchProgress& p) { draw(p); };
        return controls;
    }

    // A step of its own after the fetch (the launcher being updated).
    void say(std::string_view text) {
        if (!shown_) return;
        show(std::string(text));
    }

private:
    using Clock = std::chrono::steady_clock;

    void draw(const update::FetchProgress& p) {
        const Clock::time_point now = Clock::now();
        // The rate's clock starts with the first byte that travels, after
        // whatever the store held was taken.
        if (p.phase == update::FetchPhase::Downloading && p.receivedBytes == p.takenBytes)
            start_ = now;
        // At most ten redraws a second; a new phase or a finished file
        // always shows.
        const bool news = p.phase != phase_ || p.completedFiles != files_;
        if (!news && now - drawn_ < std::chrono::milliseconds(100)) return;
        drawn_ = now;
        phase_ = p.phase;
        files_ = p.completedFiles;
        show(text(p, now));
    }

    void show(const std::string& line) {
        if (line == last_) return;
        last_ = line;
        std::cerr << '\r' << line;
        if (line.size() < width_) std::cerr << std::string(width_ - line.size(), ' ');
        std::cerr << std::flush;
        width_ = std::max(width_, line.size());
    }

    std::string text(const update::FetchProgress& p, Clock::time_point now) const {
        switch (p.phase) {
            case update::FetchPhase::Downloading: {
                // Only bytes that travel count: files taken from the store
                // are neither downloaded nor part of the rate.
                const double seconds = std::chrono::duration<double>(now - start_).count();
                const double received = static_cast<double>(p.receivedBytes - p.takenBytes);
                const double total = static_cast<double>(p.totalBytes - p.takenBytes);
                std::string line =
                    "Downloading " + amount(received) + " of " + amount(total);
                if (seconds >= 1.0 && received > 0) {
                    const double rate = received / seconds;
                    const double left = total - received;
                    line += ", " + amount(rate) + "/s, " + clockText(left / rate) + " left";
                }
                line += ", files " + std::to_string(p.completedFiles) + "/" +
                        std::to_string(p.totalFiles);
                // A release the first server did not serve names its mirror.
                if (p.mirror > 0 && p.mirror <= tool::compiledMirrorUrls.size())
                    line += ", from " + std::string(tool::compiledMirrorUrls[p.mirror - 1]);
                return line + waitingText(p.quietMilliseconds);
            }
            case update::FetchPhase::Installing:
            case update::FetchPhase::VerifyingInstalled:
                return "Installing release " + std::to_string(p.release);
            case update::FetchPhase::Complete:
                return "";
            default:
                return "Checking for an update" + waitingText(p.quietMilliseconds);
        }
    }

    const bool shown_;
    std::size_t width_ = 0;  // the longest line drawn, 0 while nothing is
    std::string last_;       // the line on the screen
    Clock::time_point start_{};
    Clock::time_point drawn_{};
    update::FetchPhase phase_ = update::FetchPhase::Complete;
    std::size_t files_ = 0;
};

// The fetch of the start and fetch commands: the progress line on a terminal,
// and Ctrl-C or a termination request cancelling the fetch cleanly (what was
// downloaded so far is kept for the next run).
struct Watched {
    std::optional<ProgressLine> line{std::in_place};
    std::optional<update::platform::InterruptWatch> interrupt{std::in_place};

    update::FetchControls controls() {
        update::FetchControls controls = line->controls();
        controls.isCancelled = [this] { return interrupt && interrupt->requested(); };
        RunLog::current().attach(controls);
        return controls;
    }
    void say(std::string_view text) {
        if (line) line->say(text);
    }
    // The line is wiped and the client gets the interrupts from here on.
    void done() {
        line.reset();
        interrupt.reset();
    }
};

std::string receiptLine(const update::Result& result) {
    return "OK release=" + std::to_string(result.release) + " manifest=" + result.manifestDigest;
}

// The offline build's start when the server gave nothing that reads as a
// manifest: the active release is read back, every byte of it verified as in
// any start, and launched while its manifest is unexpired, after one line
// that says so and why. Without an active release that verifies and has not
// expired, the fetch's failure stands.
int playOffline(const update::Policy& policy, const fs::path& root, const update::Error& why) {
    namespace detail = update::detail;
    RunLog& log = RunLog::current();
    std::optional<detail::Active> active;
    try {
        const detail::Session session(root, update::platform::Missing::Fail);
        const std::uint64_t now = tool::now();
        const update::Policy stored = detail::storedReleasePolicy(session.root(), policy);
        active.emplace(detail::readBack(session, stored, now));
        detail::requireUnexpired(session, stored, now);
    } catch (const update::Error& error) {
        log.note("not played offline: " + std::string(error.what()));
        throw why;
    }
    const std::string line = "OFFLINE " + std::string(why.what());
    std::cerr << line << '\n' << std::flush;
    log.note(line);
    log.note(receiptLine(active->result));
    log.write();
    tool::receipt(active->result);
    launchable(active->result);
    const int exit = detail::launch(*active);
    log.finish(line + ", " + receiptLine(active->result) + ", client exit " + std::to_string(exit));
    return exit;
}

// "12.3 GiB" and the exact count of bytes.
std::string bytesText(std::uint64_t bytes) {
    return amount(static_cast<double>(bytes)) + " (" + std::to_string(bytes) + " bytes)";
}

}  // namespace

int verify(const update::Policy& policy, const fs::path& manifest, const fs::path& signature) {
    // Both files are read before the clock, the manifest first.
    const std::string bytes = tool::read(manifest, update::maxManifestBytes);
    const std::vector<std::uint8_t> detached = tool::signature(signature);
    const std::uint64_t now = tool::now();
    // Every check of verifyManifest, without a copy of the entries that
    // nothing here reads.
    const update::detail::Verdict verified =
        update::detail::verifyOnly(bytes, detached, policy, now);
    std::cout << "VERIFIED release=" << verified.release << " manifest=" << verified.digest
              << '\n'
              << std::flush;
    return 0;
}

int install(const update::Policy& policy, const fs::path& root, const fs::path& manifest,
            const fs::path& signature, const fs::path& payload) {
    const std::string bytes = tool::read(manifest, update::maxManifestBytes);
    const std::vector<std::uint8_t> detached = tool::signature(signature);
    update::Installer installer(root, policy);
    const std::uint64_t now = tool::now();
    tool::receipt(installer.install(bytes, detached, payload, now));
    return 0;
}

int active(const update::Policy& policy, const fs::path& root, Then then) {
    update::Installer installer(root, policy);
    const std::uint64_t now = tool::now();
    if (then == Then::Report) {
        tool::receipt(installer.readActive(now));
        return 0;
    }
    return installer.launchActive(now, [](const update::Result& verified) {
        tool::receipt(verified);
        launchable(verified);
    });
}

int fetch(const update::Policy& policy, const fs::path& root) {
    RunLog& log = RunLog::current();
    log.open(root, "fetch");
    Watched watched;
    const update::Result fetched =
        update::fetchAndInstall(root, policy, compiledSource(), watched.controls());
    watched.done();
    tool::receipt(fetched);
    log.finish(receiptLine(fetched));
    return 0;
}

namespace {

// Thrown from the launch's hook once a new program holds the name: the fetch
// ends, with it the hold of the store lock, and the new program is started.
struct Relaunch {};

// Whether this run of start may replace the program.
enum class SelfReplace { Allowed, Not };

int startOnce(const update::Policy& policy, const std::vector<fs::path>& arguments,
              SelfReplace replace) {
    const fs::path root = playerRoot();
    RunLog& log = RunLog::current();
    log.open(root, "start");
    Watched watched;
    SelfUpdate self(arguments, [&](std::string_view text) { watched.say(text); });
    // A player cannot mend a damaged state file, and reinstalling the game
    // leaves this folder as it is: start heals it (the maintainer's
    // commands report it).
    update::FetchControls controls = watched.controls();
    controls.damagedState = update::DamagedState::Heal;
    const update::HttpSource source = compiledSource();
    std::string launched;
    try {
        // Nothing is launched without a successful fetch, not even a release
        // that is already installed and verified; the client started is the
        // one the fetch checked, under the same hold of the store lock. The
        // bootstrap the release carries takes this program's place first.
        // The offline build alone plays without a fetch, when the server
        // gave nothing that reads as a manifest.
        const int exit = update::fetchAndLaunch(
            root, policy, source, controls, [&](const update::Result& current) {
                if (replace == SelfReplace::Allowed &&
                    self.fromRelease(current, policy) == Replacement::Replaced)
                    throw Relaunch{};
                watched.done();
                launched = receiptLine(current);
                log.note(launched);
                log.write();
                tool::receipt(current);
                launchable(current);
            });
        self.launched();
        log.finish(launched + ", client exit " + std::to_string(exit));
        return exit;
    } catch (const Relaunch&) {
        watched.done();
        log.finish("the launcher replaced itself: the new one does the start");
        if (const std::optional<int> exit = self.relaunch()) return *exit;
    } catch (const update::ManifestUnavailable& unavailable) {
        if (!tool::compiledOffline) throw;
        watched.done();
        return playOffline(policy, root, unavailable);
    } catch (const update::Error& error) {
        // A release this program is too old for: the bootstrap it carries
        // does the whole start instead.
        if (replace == SelfReplace::Not || !update::detail::hasCode(error, "launcher_version"))
            throw;
        if (self.fromOutgrown(policy, source, controls, root) != Replacement::Replaced) throw;
        watched.done();
        log.finish("the launcher replaced itself: the new one does the start");
        if (const std::optional<int> exit = self.relaunch()) return *exit;
        throw;
    }
    // The new program did not start and the old one is back: it launches
    // the client as if no replacement had been tried.
    return startOnce(policy, arguments, SelfReplace::Not);
}

}  // namespace

int start(const update::Policy& policy, const std::vector<fs::path>& arguments) {
    return startOnce(policy, arguments, SelfReplace::Allowed);
}

int report(const update::Policy& policy, const fs::path& root) {
    namespace detail = update::detail;
    std::cout << "kelvaris-bootstrap " KELVARIS_VERSION " (launcher version "
              << tool::compiledLauncherVersion << ")\n";
    const RunLog& log = RunLog::current();
    std::cout << "store: " << log.scrubbed(pathText(root)) << '\n';
    if (update::platform::probe(root) == update::platform::Kind::Missing) {
        std::cout << "not installed: there is no store\n" << std::flush;
        return 0;
    }
    const detail::Inspection found = detail::inspect(root, policy, tool::now());
    std::cout << "trust root: version " << found.trustRoot << '\n';
    if (!found.stateFault.empty())
        std::cout << "state: damaged (" << found.stateFault << ")\n";
    else if (!found.state.exists)
        std::cout << "not installed: no active release\n";
    else if (found.active)
        std::cout << "active release " << found.active->release << " manifest "
                  << found.active->manifestDigest << "\nfiles: every file verifies\n"
                  << (found.expired ? "manifest: expired\n" : "");
    else
        // Another process holding the store is no damage: its files were
        // not read.
        std::cout << "active release " << found.state.release << " manifest "
                  << found.state.digest << "\nfiles: "
                  << (found.activeFault == "file_open_or_lock" ? "not checked, the store is in use ("
                                                               : "damaged (")
                  << found.activeFault << ")\n";
    std::cout << "free space: " << bytesText(found.freeBytes) << '\n';
    std::cout << "download area: " << bytesText(found.downloadBytes) << " in "
              << found.downloadAreas << " unfinished fetch"
              << (found.downloadAreas == 1 ? "" : "es") << '\n';
    const std::vector<LoggedRun> runs =
        loggedRuns(update::platform::Directory::named(root, update::platform::Missing::Fail));
    std::cout << "last runs: " << runs.size() << '\n';
    for (const LoggedRun& run : runs)
        std::cout << "  " << run.started << ' ' << run.command << ": " << run.outcome << '\n';
    std::cout << std::flush;
    return 0;
}

fs::path playerRoot() {
    const std::optional<fs::path> folder = update::platform::localDataFolder();
    tool::require(folder.has_value() && !folder->empty(), "player_root");
    // Absolute and more than a bare root such as "/".
    tool::require(folder->is_absolute() && folder->has_relative_path(), "player_root");
    fs::path root = *folder;
    for (const std::string_view part : tool::compiledPrivateFolder) root /= std::string(part);
    return root;
}

void launchable(const update::Result& result) {
    tool::require(result.executable.native().find('"') == fs::path::string_type::npos,
                  "launch_path");
}

}  // namespace kelvaris::bootstrap
