// Power cuts while the program replaces itself: the bootstrap's replacement
// steps (the new program written beside the old one and checked, the release
// record, the two names, the old file set aside once the new one launched
// the client, and the next start's sweep) run once with their file-system
// calls recorded; in every state a power cut could have left (both models
// of tests/crash/README.md) a program that starts is under the original
// name, and the next start's sweep leaves nothing half-made beside it.
#include "crash/crash_states.hpp"
#include "fetch/release_support.hpp"
#include "fetch/served_release.hpp"
#include "support/test_support.hpp"

#include "self_update.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace kelvaris::testing {
namespace {

using crash::CrashState;
using crash::Model;

bool fullSweep() {
    const char* value = std::getenv("KELVARIS_CRASH_STATES");
    return value && std::string(value) == "all";
}

// Two programs that start: the old one the player installed, the new one the
// release carries (its check, --launcher-check, ends 0 like any run).
const std::string oldProgram = "#!/bin/sh\n# the old program\nexit 0\n";
const std::string newProgram = "#!/bin/sh\n# the new program\nexit 0\n";

TEST(SelfUpdateCrashStates, AProgramThatStartsIsAlwaysUnderItsName) {
    TempDir dir;
    const fs::path base = dir / "base";
    const fs::path store = base / "store";
    const std::string name = "kelvaris-bootstrap";
    const fs::path program = base / "Launcher" / name;
    fs::create_directories(program.parent_path());
    writeFile(program, oldProgram);
    fs::permissions(program, fs::perms(0755));

    KeyPair key;
    Policy policy = policyFor(key);
    policy.pathPrefixes.push_back("bin/");
    LoopbackServer server;
    const PublishedRelease release = makeRelease(
        key, 1, {{"pellgard_gl_x64.exe", "client\n"}, {"bin/kelvaris-bootstrap.exe", newProgram}});
    serveRelease(server, release);
    const update::Result active =
        update::fetchAndInstall(store, policy, {server.origin() + "/rel/", true, 10000});

    std::vector<recorder::Entry> before;
    std::vector<recorder::Operation> ops;
    {
        recorder::Recorder recording(base);
        bootstrap::SelfUpdate self({program}, {}, program);
        ASSERT_EQ(self.fromRelease(active, policy), bootstrap::Replacement::Replaced);
        // The new program, started by the old one, launched the client.
        self.launched();
        // The next start.
        bootstrap::SelfUpdate({program}, {}, program).sweep();
        before = recording.before();
        ops = recording.operations();
        EXPECT_EQ(recording.outside(), 0u);
    }
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(readFile(program), newProgram);

    const std::set<std::string> settled = {name, name + ".old", name + ".release"};
    std::size_t made = 0;
    std::size_t failed = 0;
    for (const Model model : {Model::Ordered, Model::PerObject}) {
        for (const CrashState& state : crash::crashStates(before, ops, model,
                                                          crash::VolumeFlush::Flushes,
                                                          fullSweep() ? 1000 : 24, 20261231)) {
            const fs::path work = dir / ("state-" + std::to_string(++made));
            fs::create_directory(work);
            state.tree.materialise(work);
            const fs::path there = work / "Launcher" / name;
            std::string fault;
            if (!fs::exists(there)) {
                fault = "no program under its name";
            } else if (const std::string bytes = readFile(there);
                       bytes != oldProgram && bytes != newProgram) {
                fault = "the program under its name is neither the old nor the new one";
            } else {
                const update::platform::File file(there, update::platform::File::Mode::Read);
                const std::vector<fs::path> arguments{there};
                if (update::platform::runWithArguments(file, arguments) != 0)
                    fault = "the program under its name does not start";
            }
            if (fault.empty()) {
                bootstrap::SelfUpdate({there}, {}, there).sweep();
                for (const auto& entry : fs::directory_iterator(there.parent_path()))
                    if (!settled.contains(entry.path().filename().string()))
                        fault = "left beside it after the next sweep: " +
                                entry.path().filename().string();
                const fs::path record = there.parent_path() / (name + ".release");
                if (fs::exists(record) && readFile(record) != "1\n")
                    fault = "the release record reads " + readFile(record);
            }
            if (!fault.empty() && ++failed <= 3)
                ADD_FAILURE() << (model == Model::Ordered ? "ordered" : "per object") << ", "
                              << state.kept << ": " << fault << "\n"
                              << state.tree.fingerprint();
            fs::remove_all(work);
        }
    }
    EXPECT_EQ(failed, 0u);
}

}  // namespace
}  // namespace kelvaris::testing
