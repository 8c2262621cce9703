// The program's entry: usage text, command selection, the compiled policy
// and the shared input helpers.
// POSIX processes; the bootstrap's Windows process tests are bootstrap_windows_test.cpp.
#ifndef _WIN32
#include "tool/tool_test_support.hpp"

#include "tool_common.hpp"

#include <platform/platform.hpp>

namespace kelvaris::testing {
namespace {

// Runs the built bootstrap programs as separate processes and compares exit code, standard output
// and standard error with exact expected values, then calls the tool's own helpers directly for
// numbers, bounded reads, absolute paths and the compiled policy. The process tests share a
// pattern: runProgram yields an Outcome, and a refusal is exit code 2, empty output and the reject
// line of one code. Together they fix the order of the entry's checks: plain help first, then the
// compiled key, then the shape of the command line. The usage text is held here in full, so any
// change to the program's wording has to be made here as well.
const std::string usageText =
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

// The program with the faulty key is in the list because help must be answered before the key is
// examined; the exact comparison also catches a stray warning on standard error.
TEST(BootstrapEntry, HelpPrintsTheUsageTextEvenWithAFaultyKey) {
    for (const fs::path& program : {mainProgram, testProgram, badKeyProgram}) {
        SCOPED_TRACE(program.string());
        const Outcome outcome = runProgram(program, {"--help"});
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(outcome.out, usageText);
        EXPECT_EQ(outcome.err, "");
    }
}

// The paths are mere placeholders such as "m" and "s": a wrong count or word must be refused as
// usage before a file is opened, or another code would appear.
TEST(BootstrapEntry, CommandLinesThatNameNoCommandAreUsageErrors) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    // Each list includes the command word, so "install with four arguments" is install plus three
    // paths, one short. The single empty word differs from an empty list, which means start.
    const std::vector<Case> cases = {
        // Known words with the wrong number of arguments.
        {"help with an argument", {"--help", "x"}},
        {"start with an argument", {"start", "x"}},
        {"fetch without root", {"fetch"}},
        {"fetch with two roots", {"fetch", "a", "b"}},
        {"verify with one path", {"verify", "m"}},
        {"verify with three paths", {"verify", "m", "s", "x"}},
        {"install with four arguments", {"install", "r", "m", "s"}},
        {"active without root", {"active"}},
        {"launch with two roots", {"launch", "a", "b"}},
        {"report with two roots", {"report", "a", "b"}},
        // Words are compared whole and case-sensitively.
        {"capitalised verify", {"VERIFY", "m", "s"}},
        {"verify with a trailing slash", {"verify/", "m", "s"}},
        {"help in other case", {"--HELP"}},
        {"unknown word", {"status"}},
        {"empty word", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = runProgram(testProgram, c.arguments);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, reject("usage"));
    }
}

TEST(BootstrapEntry, FaultyCompiledKeyRejectsEveryCommandButHelp) {
    // "status" and "--help x" are usage errors in the test program but compiled_key here, which
    // shows that the key is checked before the command line is judged.
    const std::vector<std::vector<std::string>> commandLines = {
        {}, {"start"}, {"verify", "m", "s"}, {"active", "/nonexistent"}, {"status"}, {"--help", "x"}};
    for (const auto& arguments : commandLines) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const Outcome outcome = runProgram(badKeyProgram, arguments);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, reject("compiled_key"));
    }
}

TEST(ToolNumber, AcceptsOnlyCanonicalUnsigned64BitDecimals) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;  // nullopt: "number"
    };
    // The largest value is 2^64 - 1. One more would wrap to 0 in plain 64-bit arithmetic, and
    // twenty nines to 7766279631452241919, so overflow has to be detected and not merely computed.
    const std::vector<Case> cases = {
        {"0", 0},
        {"1", 1},
        {"1234567890", 1234567890},
        {"18446744073709551615", 18446744073709551615ull},
        // Not canonical or out of range.
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"100000000000000000000", std::nullopt},
        {"01", std::nullopt},
        {"00", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1_000", std::nullopt},
        {"0x1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        // Tests whether a value is present, not whether it is nonzero, so the case "0" takes the
        // equality branch.
        if (c.value) {
            EXPECT_EQ(tool::number(c.text), *c.value);
        } else {
            EXPECT_CODE(tool::number(c.text), "number");
        }
    }
}

TEST(ToolRead, BoundsTheFileAndRefusesWhatCannotBeOpened) {
    TempDir dir;
    writeFile(dir / "ten", std::string(10, 'x'));
    writeFile(dir / "big", std::string(10000, 'y'));
    writeFile(dir / "empty", "");
    fs::create_directory(dir / "folder");

    // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
    EXPECT_EQ(tool::read(dir / "ten", 10), std::string(10, 'x'));
    EXPECT_CODE(tool::read(dir / "ten", 9), "input_limit");
    // Larger than one buffer: the limit applies to the running total.
    EXPECT_EQ(tool::read(dir / "big", 10000).size(), 10000u);
    EXPECT_CODE(tool::read(dir / "big", 9999), "input_limit");
    // A limit of 0 still admits an empty file, so zero does not mean unlimited.
    EXPECT_EQ(tool::read(dir / "empty", 0), "");
    EXPECT_CODE(tool::read(dir / "missing", 10), "input_open");
    EXPECT_CODE(tool::read(dir / "folder", 10), "input_open");
    // The path's form decides the code here: two leading slashes give local_windows_path, not the
    // input_open of a missing file.
    EXPECT_CODE(tool::read("//host/share/file", 10), "local_windows_path");
}

TEST(ToolNative, MakesPathsAbsoluteWithoutNormalising) {
    const fs::path here = fs::current_path();
    // Paths compare element by element without touching the disk, so a result shortened to "b"
    // would not be equal.
    EXPECT_EQ(tool::native("a/../b"), here / "a/../b");
    EXPECT_EQ(tool::native("/x/./y"), fs::path("/x/./y"));
    // Three leading slashes count as an ordinary root on POSIX and are accepted, while exactly two
    // are refused as a network path.
    EXPECT_EQ(tool::native("///x"), fs::path("///x"));
    EXPECT_CODE(tool::native(""), "local_windows_path");
    EXPECT_CODE(tool::native("//server/share"), "local_windows_path");
}

TEST(ToolPolicy, CompiledEntrypointTakesTheDefaultEntrypointsPlace) {
    const Policy defaults;
    const Policy policy = tool::releasePolicy();
    // Equal sizes show that the compiled entrypoint replaced the first exact path; appending it
    // would make the list one longer. The prefixes do grow by one, with "bin/" at the end.
    ASSERT_EQ(policy.exactPaths.size(), defaults.exactPaths.size());
    EXPECT_EQ(policy.exactPaths.front(), "pellgard.exe");
    EXPECT_EQ(policy.entrypoint, "pellgard.exe");
    EXPECT_EQ(policy.pathPrefixes.back(), "bin/");
    EXPECT_EQ(policy.pathPrefixes.size(), defaults.pathPrefixes.size() + 1);
    EXPECT_TRUE(policy.keys.empty());
}

}  // namespace
}  // namespace kelvaris::testing

#endif  // _WIN32
