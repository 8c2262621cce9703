// The dispatcher of the bootstrap program and the one entry that both
// operating systems' entry points call.
#include "bootstrap.hpp"

#include "compiled_policy.hpp"
#include "run_log.hpp"
#include "self_update.hpp"
#include "tool_common.hpp"

#include <base/diagnostics.hpp>
#include <platform/platform.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <string_view>

namespace kelvaris::bootstrap {

namespace {

constexpr std::string_view usageText =
    "Commands:\n"
    "verify MANIFEST SIGNATURE\n"
    "install ROOT MANIFEST SIGNATURE PAYLOAD\n"
    "active ROOT\n"
    "launch ROOT\n"
    "fetch ROOT (compiled source, authenticated bounded download; does not launch)\n"
    "start (or no arguments): Windows verified launch from the compiled private AppData root\n"
    "report [ROOT]: the store's state for support, without the network (default: start's root)\n"
    "Public key, entrypoint and source are immutable build inputs. No unverified fallback.\n"
    "start may replace this program: when the release carries a newer build of it, the new\n"
    "program is written beside this one (NAME.new-...), checked (--launcher-check ROOT),\n"
    "and takes this program's name; the old one stays as NAME.old until the new one has\n"
    "launched the game (NAME.old-done, removed by the next start); NAME.release names the\n"
    "release it came from. In this program's own folder only.\n";

// Started from Explorer, the program's console window closes the moment it
// ends, and a rejection would vanish before anyone read it. In that window
// alone the line is followed by a sentence for the player, and the window
// stays until a key is pressed; keys typed before (during a long download)
// do not count. Started from a shell, or with a stream redirected, the
// rejection line is all there is, and nothing waits.
// A run that keeps a log names its folder and the report command there.
void reject(std::string_view code, update::Error::Detail detail = update::Error::Detail::None) {
    std::cerr << "REJECT " << code << '\n' << std::flush;
    RunLog& log = RunLog::current();
    log.finish("REJECT " + std::string(code));
    namespace platform = update::platform;
    if (!platform::ownsInteractiveConsole()) return;
    platform::discardTypedKeys();
    std::cerr << playerSentence(code, detail) << '\n';
    if (const std::string folder = log.shownFolder(); !folder.empty())
        std::cerr << supportSentence(folder) << '\n';
    std::cerr << "Press any key to close\n" << std::flush;
    platform::waitForKeyPress();
}

// The rule behind a code, for the log.
std::string detailText(update::Error::Detail detail) {
    using Detail = update::Error::Detail;
    switch (detail) {
        case Detail::ManifestExpired:
            return " (the manifest expired)";
        case Detail::ManifestIssuedAhead:
            return " (the manifest is issued ahead of this clock)";
        case Detail::ManifestWindow:
            return " (the manifest's time window is invalid)";
        case Detail::ClockUnset:
            return " (the clock read zero)";
        case Detail::ClockBehindStore:
            return " (the clock is behind the store's)";
        default:
            return "";
    }
}

}  // namespace

int run(const std::vector<fs::path>& arguments) {
    const std::size_t n = arguments.size();
    // Command words are compared as whole strings: "Verify" or "verify/"
    // name no command.
    const auto word = [&](std::string_view expected) {
        return n >= 2 && arguments[1].native() == fs::path(expected).native();
    };
    if (n == 2 && word("--help")) {
        std::cout << usageText << std::flush;
        return 0;
    }
    // A replacement's check answers by its exit code alone, a faulty build
    // input included.
    if (n == 3 && word(launcherCheckArgument)) return launcherCheck(arguments[2]);
    // Built before the command is chosen, so a faulty build input rejects
    // every command line, usage errors included.
    const update::Policy compiled = tool::compiledPolicy();
    if (n == 1 || (n == 2 && word("start"))) return start(compiled, arguments);
    tool::require(n >= 2, "usage");
    if (word("fetch") && n == 3) return fetch(compiled, arguments[2]);
    if (word("verify") && n == 4) return verify(compiled, arguments[2], arguments[3]);
    if (word("install") && n == 6)
        return install(compiled, arguments[2], arguments[3], arguments[4], arguments[5]);
    if (word("active") && n == 3) return active(compiled, arguments[2], Then::Report);
    if (word("launch") && n == 3) return active(compiled, arguments[2], Then::Launch);
    if (word("report") && n == 2) return report(compiled, playerRoot());
    if (word("report") && n == 3) return report(compiled, arguments[2]);
    tool::require(false, "usage");
    return 2;
}

int entry(const std::vector<fs::path>& arguments) {
    RunLog& log = RunLog::current();
    try {
        const int exit = run(arguments);
        log.finish("exit " + std::to_string(exit));
        return exit;
    } catch (const update::Error& error) {
        log.note("refused " + std::string(error.what()) + detailText(error.detail()));
        reject(error.what(), error.detail());
    } catch (...) {
        // No code of the library: only the exception itself says what failed.
        log.note("refused filesystem_or_runtime: " + update::detail::describeCurrentException());
        reject("filesystem_or_runtime");
    }
    return 2;
}

}  // namespace kelvaris::bootstrap
