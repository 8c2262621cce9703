// Power cuts during every store operation: each operation runs once with its
// file-system calls recorded; every state a power cut could have left on
// disk (tests/crash/README.md) is then made in a directory of its own, and
// the next run of the program on it must end on a verified release without
// anyone's help: `active` shows the old or the new release (or, where the
// old store could not start, a refusal), a `fetch` from the server brings
// the release it offers, and `active` then shows that release.
//
// KELVARIS_CRASH_STATES=all checks every distinct state (the sweep of the
// crash-states target); otherwise a fixed sample of each operation's states.
#include "crash/crash_states.hpp"
#include "fetch/fetch.hpp"
#include "fetch/served_release.hpp"
#include "fetch/trust_roots.hpp"
#include "fetch/release_support.hpp"
#include "store/prune.hpp"
#include "store/session.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>

namespace kelvaris::testing {
namespace {

using crash::CrashState;
using crash::Model;
using update::Result;

bool fullSweep() {
    const char* value = std::getenv("KELVARIS_CRASH_STATES");
    return value && std::string(value) == "all";
}

const std::string bigOne(40000, 'b');
const std::string bigTwo(40000, 'B');

// The names a store's root may hold once a fetch has succeeded: nothing
// half-written is left for a person to delete.
const std::set<std::string> settledNames = {"state-v1", "updater.lock", "releases",
                                            "validator-v1"};

class CrashStates : public ServedStore {
protected:
    // Records `operation` on the store prepared so far, then checks every
    // crash state of both models against the release the server offers.
    // `most` bounds the states of each model in the full sweep.
    void sweep(const std::string& name, std::uint64_t offered,
               const std::function<void()>& operation, std::size_t most = 1000) {
        const auto started = std::chrono::steady_clock::now();
        std::vector<recorder::Entry> before;
        std::vector<recorder::Operation> ops;
        {
            recorder::Recorder recording(base, volumeFlush);
            operation();
            before = recording.before();
            ops = recording.operations();
            EXPECT_EQ(recording.outside(), 0u) << name << ": changed files outside the store";
        }
        ASSERT_FALSE(ops.empty());
        const std::string after = activeOutcome(root, policy);
        const std::size_t limit = fullSweep() ? most : 12;
        std::size_t states = 0;
        std::size_t failed = 0;
        std::string before0;
        for (const Model model : {Model::Ordered, Model::PerObject}) {
            const std::vector<CrashState> all =
                crash::crashStates(before, ops, model, volumeFlush, limit, 20261215);
            for (const CrashState& state : all) {
                const std::string fault = check(state, offered, after, before0);
                ++states;
                if (fault.empty()) continue;
                if (++failed <= 3) {
                    std::string trace;
                    for (std::size_t i = std::getenv("KELVARIS_CRASH_TRACE") ? 0 : state.point > 12 ? state.point - 12 : 0;
                         i < std::min(state.point + 2, ops.size()); ++i)
                        trace += "  " + std::to_string(i) + ": " + crash::describe(ops[i]) + "\n";
                    ADD_FAILURE() << name << " (" << (model == Model::Ordered ? "ordered" : "per object")
                                  << "), " << state.kept << ": " << fault << "\n"
                                  << state.tree.fingerprint() << "operations around the cut:\n"
                                  << trace;
                }
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << name << ": " << ops.size() << " operations recorded, " << states
                  << " crash states, " << failed << " failed (" << std::fixed
                  << std::setprecision(1) << seconds << " s)" << std::endl;
        EXPECT_EQ(failed, 0u);
    }

    // The next run on one crash state; "" when it ends as promised. The
    // outcome of `active` on the state before the operation is the first
    // state's (which is always checked first).
    std::string check(const CrashState& state, std::uint64_t offered, const std::string& after,
                      std::string& before) {
        const fs::path work = dir / ("state-" + std::to_string(++made));
        fs::create_directory(work);
        state.tree.materialise(work);
        const fs::path store = work / root.filename();
        const std::string first = activeOutcome(store, policy);
        if (before.empty()) before = first;
        std::string fault;
        if (first != before && first != after && !between.contains(first) &&
            !(before.starts_with("REJECT") && first.starts_with("REJECT")))
            fault = "active shows " + first + ", neither " + before + " nor " + after;
        if (fault.empty()) {
            try {
                const Result fetched = update::fetchAndInstall(store, policy, source, nextRun);
                if (fetched.release != offered)
                    fault = "fetch installed release " + std::to_string(fetched.release);
            } catch (const update::Error& error) {
                fault = std::string("fetch failed: ") + error.what();
            }
        }
        if (fault.empty()) {
            const std::string last = activeOutcome(store, policy);
            if (last != "release " + std::to_string(offered))
                fault = "active after the fetch shows " + last;
        }
        if (fault.empty()) {
            for (const auto& entry : fs::directory_iterator(work))
                if (entry.path().filename() != root.filename())
                    fault = "left outside the store: " + entry.path().filename().string();
            for (const auto& entry : fs::directory_iterator(store))
                if (!settled.contains(entry.path().filename().string()))
                    fault = "left in the store: " + entry.path().filename().string();
            // only releases, none set aside for removal or damaged
            for (const auto& entry : fs::directory_iterator(store / "releases"))
                if (!std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])))
                    fault = "left in releases: " + entry.path().filename().string();
        }
        fs::remove_all(work);
        return fault;
    }

    // How the next run fetches, and what it may leave in the root.
    update::FetchControls nextRun;
    std::set<std::string> settled = settledNames;
    // What `active` may show besides the old and the new store: an
    // operation's own durable step on the way.
    std::set<std::string> between;
    // The store is the one entry of the directory whose changes are recorded.
    fs::path base = dir / "base";
    // The file system the recording and the models stand for.
    crash::VolumeFlush volumeFlush = crash::VolumeFlush::Flushes;
    static constexpr crash::VolumeFlush volumeFlushes[] = {crash::VolumeFlush::Flushes,
                                                           crash::VolumeFlush::DoesNothing};
    static std::string on(crash::VolumeFlush flush) {
        return flush == crash::VolumeFlush::Flushes ? "" : ", syncfs flushing nothing";
    }
    // 150 data files besides the entrypoint, more than the stage flushes one
    // by one; each release but the first changes all but every tenth.
    static Files manyFiles(int release) {
        Files files{{"pellgard_gl_x64.exe", "client " + std::to_string(release) + "\n"}};
        for (int i = 0; i < 150; ++i) {
            const int version = i % 10 == 0 ? 1 : release;
            files.emplace_back("data/" + std::to_string(i / 50) + "/" + std::to_string(i) + ".bin",
                               std::string(100 + i, static_cast<char>('a' + (i + version) % 26)));
        }
        return files;
    }
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    // shares data/big.bin with release 1: linked, not downloaded
    const PublishedRelease two = makeRelease(key, 2, filesWith("client 2\n", bigOne, "s2\n"));
    const PublishedRelease three = makeRelease(key, 3, filesWith("client 3\n", bigTwo, "s2\n"));

private:
    void SetUp() override {
        fs::create_directory(base);
        root = base / "store";
    }
    std::size_t made = 0;
};

TEST_F(CrashStates, InstallFromAPayload) {
    serve(one);
    fetch();
    const fs::path payload = dir / "payload";
    for (const auto& [path, contents] : two.files) writeFile(payload / path, contents);
    serve(two);
    sweep("install", 2, [&] {
        update::Installer(root, policy)
            .install(two.manifest, two.signatureBytes(), payload, wallClock());
    });
}

TEST_F(CrashStates, FreshFetch) {
    serve(one);
    sweep("fresh fetch", 1, [&] { fetch(); });
}

// More files than the stage flushes one by one: where syncfs is a flush
// (ext4) the whole file system is flushed once instead; where it returns
// having flushed nothing (a FUSE file system) every file must be flushed on
// its own, or a cut after the commit leaves the release's files empty.
TEST_F(CrashStates, FreshFetchOfManyFiles) {
    const PublishedRelease many = makeRelease(key, 1, manyFiles(1));
    for (const crash::VolumeFlush flush : volumeFlushes) {
        volumeFlush = flush;
        fs::remove_all(root);
        serve(many);
        sweep("fresh fetch of 151 files" + on(flush), 1, [&] { fetch(); }, 100);
    }
}

// An update of as many files, nearly all downloaded, a few linked.
TEST_F(CrashStates, UpdateOfManyFiles) {
    const PublishedRelease first = makeRelease(key, 1, manyFiles(1));
    const PublishedRelease second = makeRelease(key, 2, manyFiles(2));
    for (const crash::VolumeFlush flush : volumeFlushes) {
        volumeFlush = flush;
        fs::remove_all(root);
        serve(first);
        fetch();
        serve(second);
        sweep("update of 151 files" + on(flush), 2, [&] { EXPECT_EQ(fetch().release, 2u); }, 100);
    }
}

// An install of as many files from a payload.
TEST_F(CrashStates, InstallOfManyFiles) {
    const Files files = manyFiles(1);
    const PublishedRelease many = makeRelease(key, 1, files);
    const fs::path payload = dir / "payload";
    for (const auto& [path, contents] : files) writeFile(payload / path, contents);
    for (const crash::VolumeFlush flush : volumeFlushes) {
        volumeFlush = flush;
        fs::remove_all(root);
        serve(many);
        sweep("install of 151 files" + on(flush), 1, [&] {
            update::Installer(root, policy)
                .install(many.manifest, many.signatureBytes(), payload, wallClock());
        }, 100);
    }
}

TEST_F(CrashStates, UpdateThatLinksAndDownloads) {
    serve(one);
    fetch();
    serve(two);
    sweep("update", 2, [&] { EXPECT_EQ(fetch().release, 2u); });
}

// The fetch that continues what an interrupted one finished: two files of
// three were complete when the third failed.
TEST_F(CrashStates, ResumedFetch) {
    serve(one);
    ASSERT_EQ(fetchFailingLast(server, root, policy, source, one, "data/small.txt").code,
              "http_status");
    ASSERT_EQ(fetchStages(root).size(), 1u);
    serve(one);
    sweep("resumed fetch", 1, [&] { EXPECT_EQ(fetch().release, 1u); });
}

// A fetch that accepts two trust roots, each kept before the next is asked
// for, then installs a release signed by a key only the second lists: a cut
// anywhere leaves a stored root that reads back (none set aside) and is
// never behind what the next run needs to get there again.
TEST_F(CrashStates, RootChainOfTwoRootsAndAnUpdate) {
    using update::detail::KeyUse;
    const std::uint64_t later = wallClock() + 86400;
    KeyPair k2, k3;
    policy.trustRoots = Policy::TrustRoots::Followed;
    policy.trustRoot = rootText(1, 1, {{"k1", &key, KeyUse::RootAndRelease}}, later);
    serve(one);
    fetch();
    for (const std::uint64_t version : {2, 3}) {
        const std::string text =
            rootText(version, 1,
                     {{"k1", &key, KeyUse::Root},
                      {"k2", &k2, version == 2 ? KeyUse::Release : KeyUse::Retired},
                      {"k3", &k3, KeyUse::Release}},
                     later);
        serveRoot(server, {version, text, signaturesOf(text, {{"k1", &key}})});
    }
    serve(makeRelease(k3, 2, filesWith("client 2\n", bigOne, "s2\n"), "k3"));
    settled.insert("trust-root-v1");
    sweep("root chain and an update", 2, [&] { EXPECT_EQ(fetch().release, 2u); });
}

TEST_F(CrashStates, RepairOfADamagedRelease) {
    serve(one);
    fetch();
    writeFile(root / "releases" / ("1-" + one.digest) / "data/small.txt", "S1\n");
    sweep("repair", 1, [&] { EXPECT_EQ(fetch().release, 1u); });
}

// The player's path on a store whose state file holds no record: the file
// is set aside, the state rebuilt from release 2, and release 3 installed;
// the next run heals whatever of that a cut left.
TEST_F(CrashStates, HealOfADamagedStateFile) {
    serve(one);
    fetch();
    serve(two);
    fetch();
    writeFile(root / "state-v1", "not a state\n");
    nextRun.damagedState = update::DamagedState::Heal;
    settled.insert("state-v1.damaged");
    between.insert("release 2");  // healed, release 3 not yet installed
    serve(three);
    sweep("heal", 3, [&] { EXPECT_EQ(fetch(nextRun).release, 3u); });
}

// Damage that was there before the operation started, combined with every
// crash state of it: a release directory under the offered release's name
// that an install cut before its state write left, but that is not intact
// (beside an active release, or in a store that has none yet), and a kept
// release whose file the update would take.
TEST_F(CrashStates, DamagedOrphanOrKeptRelease) {
    // shares s1 with release 1 alone, which holds it damaged
    const PublishedRelease four = makeRelease(key, 4, filesWith("client 4\n", bigOne, "s1\n"));
    const auto orphanOf = [&](const PublishedRelease& release) {
        const std::string name = std::to_string(release.number) + "-" + release.digest;
        const fs::path elsewhere = dir / ("elsewhere-" + name);
        if (!fs::exists(elsewhere)) {
            serve(release);
            update::fetchAndInstall(elsewhere, policy, source);
        }
        fs::create_directories(root / "releases");
        fs::copy(elsewhere / "releases" / name, root / "releases" / name,
                 fs::copy_options::recursive);
        return root / "releases" / name;
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const PublishedRelease& offered;
    };
    const Case cases[] = {
        // An orphan beside an intact active release.
        {"orphan with a damaged file",
         [&] {
             serve(one);
             fetch();
             writeFile(orphanOf(two) / "data/small.txt", "S2\n");
         },
         two},
        {"orphan with a damaged manifest",
         [&] {
             serve(one);
             fetch();
             writeFile(orphanOf(two) / ".release.manifest", "damaged");
         },
         two},
        // An orphan of a first install.
        {"first install's orphan with a file missing",
         [&] { removeAll(orphanOf(one) / "pellgard_gl_x64.exe"); }, one},
        // A kept release whose file the update would take.
        {"kept release with a damaged file",
         [&] {
             serve(one);
             fetch();
             serve(two);
             fetch();
             writeFile(root / "releases" / ("1-" + one.digest) / "data/small.txt", "S1\n");
         },
         four},
    };
    for (const Case& c : cases) {
        removeAll(root);
        c.prepare();
        serve(c.offered);
        sweep(c.name, c.offered.number, [&] { EXPECT_EQ(fetch().release, c.offered.number); });
    }
}

// A prune of what runs left: a release no longer kept, a stage and a
// half-written state file.
TEST_F(CrashStates, Prune) {
    serve(one);
    fetch();
    serve(two);
    fetch();
    serve(three);
    fetch();
    const fs::path releases = root / "releases";
    fs::copy(releases / ("2-" + two.digest), releases / ("1-" + one.digest),
             fs::copy_options::recursive);
    writeFile(root / ".stage-0123456789abcdef0123456789abcdef/data/small.txt", "s\n");
    writeFile(root / ".state-0123456789abcdef0123456789abcdef", "release=3\n");
    sweep("prune", 3, [&] {
        update::detail::Session session(root, update::platform::Missing::Fail);
        update::detail::prune(session, update::detail::PruneScope{});
    });
}

// The models themselves, on small recordings: what a rename between two
// directories can leave when only one of them was flushed, and what a volume
// flush that does nothing leaves.
TEST(CrashModel, RenameHalvesAndAVolumeFlushThatDoesNothing) {
    using recorder::Change;
    // The paths of a state: "/a", "/a/f", ...
    const auto paths = [](const CrashState& state) {
        std::set<std::string> found;
        std::istringstream lines(state.tree.fingerprint());
        for (std::string line; std::getline(lines, line);) found.insert(line.substr(0, line.find(' ')));
        return found;
    };
    const std::vector<recorder::Entry> before = {
        {.path = "a", .node = 2, .directory = true, .mode = 0755},
        {.path = "b", .node = 3, .directory = true, .mode = 0755},
        {.path = "a/f", .node = 4, .mode = 0644, .bytes = "f"},
        {.path = "a/d", .node = 5, .directory = true, .mode = 0755},
    };
    const auto rename = [](std::uint64_t node, const char* name) {
        return recorder::Operation{
            .change = Change::Rename, .node = node, .dir = 2, .name = name, .toDir = 3, .toName = name};
    };
    const auto flush = [](Change change, std::uint64_t node) {
        return recorder::Operation{.change = change, .node = node};
    };
    struct Case {
        const char* name;
        std::vector<recorder::Operation> ops;
        Model model;
        crash::VolumeFlush volumeFlush;
        std::set<std::set<std::string>> mustShow, mustNotShow;
    };
    const std::set<std::string> both = {"/a", "/a/d", "/a/f", "/b", "/b/f"};
    const std::set<std::string> neither = {"/a", "/a/d", "/b"};
    const std::set<std::string> dirBoth = {"/a", "/a/d", "/a/f", "/b", "/b/d"};
    const std::set<std::string> dirNeither = {"/a", "/a/f", "/b"};
    const auto plusG = [](std::set<std::string> state) {
        state.insert("/a/g");
        return state;
    };
    const recorder::Operation made{
        .change = Change::Create, .node = 6, .dir = 2, .name = "g", .mode = 0644};
    const Case cases[] = {
        // a file moved, only the directory it moves into flushed, then only
        // the one it leaves: both names, or neither
        {"file, per object", {rename(4, "f"), flush(Change::FlushDirectory, 3)}, Model::PerObject,
         crash::VolumeFlush::Flushes, {both}, {}},
        {"file, per object, old directory flushed", {rename(4, "f"), flush(Change::FlushDirectory, 2)},
         Model::PerObject, crash::VolumeFlush::Flushes, {neither}, {}},
        // the journal keeps a rename whole
        {"file, ordered", {rename(4, "f"), flush(Change::FlushDirectory, 3)}, Model::Ordered,
         crash::VolumeFlush::Flushes, {}, {both, neither}},
        // a directory has one parent: under neither, never under both
        {"directory, per object", {rename(5, "d"), flush(Change::FlushDirectory, 2)}, Model::PerObject,
         crash::VolumeFlush::Flushes, {dirNeither}, {dirBoth}},
        // the whole volume flushed, or not at all: a file g made after the
        // syncfs tells the states after it
        {"syncfs that flushes", {rename(4, "f"), flush(Change::FlushAll, 0), made}, Model::PerObject,
         crash::VolumeFlush::Flushes, {}, {plusG(both), plusG(neither)}},
        {"syncfs that does nothing", {rename(4, "f"), flush(Change::FlushAll, 0), made},
         Model::PerObject, crash::VolumeFlush::DoesNothing, {plusG(both), plusG(neither)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::set<std::string>> shown;
        for (const CrashState& state : crash::crashStates(before, c.ops, c.model, c.volumeFlush, 1000, 1))
            shown.insert(paths(state));
        for (const auto& state : c.mustShow) EXPECT_TRUE(shown.contains(state));
        for (const auto& state : c.mustNotShow) EXPECT_FALSE(shown.contains(state));
    }
}

}  // namespace
}  // namespace kelvaris::testing
