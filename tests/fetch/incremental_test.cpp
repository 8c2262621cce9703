// Updates that take what the store already holds: files of kept releases and
// of an interrupted fetch, repair of a damaged active release, the bounded
// store, and the space check before downloading. What was downloaded is proved
// by the server's request log.
#include "fetch/fetch.hpp"
#include "fetch/served_release.hpp"
#include "fetch/release_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <random>
#endif

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace kelvaris::testing {
namespace {
using update::platform::Existing;
using update::platform::Missing;

using namespace std::chrono_literals;
using update::Result;

class IncrementalTest : public ServedStore {
protected:
    // The release files requested since the last call, by release path.
    std::vector<std::string> downloaded() { return releaseFilesAskedSince(server, seen_); }
    Result readActive() { return update::Installer(root, policy).readActive(wallClock()); }
    std::vector<std::string> rootNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The entries of "releases", sorted.
    std::vector<std::string> releaseNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "releases"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string nameOf(const PublishedRelease& release) {
        return std::to_string(release.number) + "-" + release.digest;
    }
    std::size_t releaseCount() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(root / "releases"),
                                                      fs::directory_iterator{}));
    }

private:
    std::size_t seen_ = 0;
};

const std::string bigOne(100000, 'b');
const std::string bigTwo(100000, 'B');

// Every file the new release shares with a file the store holds is taken
// from there, whatever its path; only the rest is downloaded.
TEST_F(IncrementalTest, OnlyWhatChangedIsDownloaded) {
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    // the same bytes under a new path count as well
    const PublishedRelease two = makeRelease(
        key, 2, {{"pellgard_gl_x64.exe", "client 2\n"}, {"data/moved.bin", bigOne}, {"data/small.txt", "s1\n"}});
    serve(one);
    fetch();
    EXPECT_EQ(downloaded(), (std::vector<std::string>{"data/big.bin", "data/small.txt",
                                                      "pellgard_gl_x64.exe"}));
    serve(two);
    EXPECT_EQ(fetch().release, 2u);
    EXPECT_EQ(downloaded(), std::vector<std::string>{"pellgard_gl_x64.exe"});
    EXPECT_EQ(readFile(releaseDirectory(two) / "data/moved.bin"), bigOne);
    // a second name of the same file, not a copy
    EXPECT_TRUE(fs::equivalent(releaseDirectory(two) / "data/moved.bin",
                               releaseDirectory(one) / "data/big.bin"));

    // the same files signed again: nothing but the metadata is downloaded
    const PublishedRelease resigned = makeRelease(key, 3, two.files);
    serve(resigned);
    EXPECT_EQ(fetch().release, 3u);
    EXPECT_TRUE(downloaded().empty());

    // a file of an older kept release comes back
    const PublishedRelease four = makeRelease(key, 4, filesWith("client 2\n", bigOne, "s1\n"));
    serve(four);
    EXPECT_EQ(fetch().release, 4u);
    EXPECT_TRUE(downloaded().empty());
    EXPECT_EQ(readActive().release, 4u);
}

// A local file is only a candidate: one whose bytes changed since it was
// installed is not taken, and its file is downloaded instead.
TEST_F(IncrementalTest, ChangedCandidateIsDownloaded) {
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    const PublishedRelease two = makeRelease(key, 2, filesWith("client 2\n", bigOne, "s1\n"));
    serve(one);
    fetch();
    downloaded();
    writeFile(releaseDirectory(one) / "data/big.bin", bigTwo);
    serve(two);
    EXPECT_EQ(fetch().release, 2u);
    EXPECT_EQ(downloaded(), (std::vector<std::string>{"data/big.bin", "pellgard_gl_x64.exe"}));
    EXPECT_EQ(readFile(releaseDirectory(two) / "data/big.bin"), bigOne);
}

// A fetch that fails keeps the files it finished; the next fetch of the same
// release downloads only the rest, and leaves no download area behind. The
// failing file is answered only once the fetch reports the other two
// complete: a failure ends the files still in flight wherever they are.
TEST_F(IncrementalTest, InterruptedFetchResumesFromFinishedFiles) {
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    serve(one);
    const Interrupted interrupted =
        fetchFailingLast(server, root, policy, source, one, "data/small.txt");
    EXPECT_EQ(interrupted.code, "http_status");
    EXPECT_TRUE(interrupted.othersComplete);
    EXPECT_EQ(downloaded(), (std::vector<std::string>{"data/big.bin", "data/small.txt",
                                                      "pellgard_gl_x64.exe"}));
    EXPECT_EQ(fetchStages(root).size(), 1u);
    EXPECT_TRUE(onlyResumableArea(root, one));
    serve(one);
    EXPECT_EQ(fetch().release, 1u);
    EXPECT_EQ(downloaded(), std::vector<std::string>{"data/small.txt"});
    EXPECT_TRUE(fetchStages(root).empty());
    EXPECT_EQ(readActive().release, 1u);
}

// A part of a file left by an earlier fetch of the same release is continued
// with a range, and the whole file must still match its listed digest: when
// it does not, the part's own bytes may be what was wrong, so the file is
// downloaded once more from its first byte in the same run, and only a file
// that is still wrong fails "file_hash" (and is not kept).
TEST_F(IncrementalTest, HeldPartIsContinuedWithARange) {
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    const std::string url = fileUrl(one, "data/big.bin");
    const fs::path part = root / (".fetch-" + one.digest) / "files/data/big.bin";
    struct Case {
        const char* name;
        std::string held;
        std::string served;                // the server's bytes of the file
        std::vector<std::string> ranges;  // the requests of the file, in order
        const char* code;                  // nullptr: installed
    };
    const Case cases[] = {
        {"right bytes", bigOne.substr(0, 40000), bigOne, {"bytes=40000-99999"}, nullptr},
        {"wrong bytes", bigTwo.substr(0, 40000), bigOne, {"bytes=40000-99999", ""}, nullptr},
        {"wrong bytes, then a wrong file", bigTwo.substr(0, 40000), bigTwo,
         {"bytes=40000-99999", ""}, "file_hash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(root);
        serve(one);
        std::vector<std::string> ranges;
        server.handle(url, [&](const Request& request) {
            ranges.push_back(request.range);
            const std::size_t from = rangeStart(request.range);
            return from > 0 ? partial(c.served, from) : ok(c.served);
        });
        writeFile(part, c.held);
        if (c.code) {
            EXPECT_CODE(fetch(), c.code);
            EXPECT_FALSE(fs::exists(part));
        } else {
            EXPECT_EQ(fetch().release, 1u);
            EXPECT_EQ(readFile(releaseDirectory(one) / "data/big.bin"), bigOne);
        }
        EXPECT_EQ(ranges, c.ranges);
    }
}

// A file of the download area is adopted into the release only while it is
// the file whose bytes were hashed: one written after its hash, whether an
// earlier run finished it or this one, is refused, nothing is installed, and
// the next fetch downloads it again.
TEST_F(IncrementalTest, DownloadChangedAfterItsHashIsNotInstalled) {
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    const fs::path area = root / (".fetch-" + one.digest) / "files";
    enum class Change { Longer, SameSizeLater };
    struct Case {
        const char* name;
        bool earlierRun;  // finished by an earlier run, else by this one
        Change change;
    };
    const Case cases[] = {
        {"finished earlier, then appended to", true, Change::Longer},
        {"finished earlier, then rewritten", true, Change::SameSizeLater},
        {"downloaded now, then appended to", false, Change::Longer},
        {"downloaded now, then rewritten", false, Change::SameSizeLater},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(root);
        serve(one);
        if (c.earlierRun) writeFile(area / "data/big.bin", bigOne);
        update::FetchControls controls;
        controls.onProgress = [&](const update::FetchProgress& p) {
            if (p.phase != update::FetchPhase::Installing) return;
            const fs::path file = area / "data/big.bin";
            const auto written = fs::last_write_time(file);
            writeFile(file, c.change == Change::Longer ? bigOne + "x" : bigTwo);
            fs::last_write_time(file, written + std::chrono::seconds(5));
        };
        EXPECT_CODE(update::fetchAndInstall(root, policy, source, controls), "file_hash");
        EXPECT_FALSE(fs::exists(root / "state-v1"));
        downloaded();
        EXPECT_EQ(fetch().release, 1u);
        EXPECT_EQ(downloaded(), std::vector<std::string>{"data/big.bin"});
        EXPECT_EQ(readFile(releaseDirectory(one) / "data/big.bin"), bigOne);
    }
}

// An update that fails after it linked the active release's entrypoint into
// its stage leaves no stage behind, whatever the failure: the active
// release's hold on its entrypoint (open without delete sharing on Windows,
// where it keeps any name of the file from being removed) ends before the
// stage is removed.
TEST_F(IncrementalTest, FailedUpdateAfterALinkedEntrypointLeavesNoStage) {
    struct Case {
        const char* name;
        std::string served;  // for data/big.bin
        const char* code;
    };
    const Case cases[] = {
        {"served short", bigTwo.substr(1), "http_file_size"},
        {"served long", bigTwo + "x", "http_body_limit"},
        {"served wrong", bigOne, "file_hash"},
    };
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    // the same entrypoint and small file: both linked from release 1
    const PublishedRelease two = makeRelease(key, 2, filesWith("client 1\n", bigTwo, "s1\n"));
    const auto stages = [&] {
        std::vector<std::string> names;
        for (const std::string& name : rootNames())
            if (name.starts_with(".stage-")) names.push_back(name);
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(root);
        serve(one);
        fetch();
        serve(two);
        server.route(fileUrl(two, "data/big.bin"), ok(c.served));
        EXPECT_CODE(fetch(), c.code);
        EXPECT_EQ(stages(), std::vector<std::string>{});
        EXPECT_EQ(readActive().release, 1u);
    }
}

// A damaged active release is repaired from the server when it offers the
// same release: only what is damaged is downloaded.
TEST_F(IncrementalTest, DamagedActiveReleaseIsRepaired) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::vector<std::string> downloads;
    };
    const std::vector<Case> cases = {
        {"damaged file", [](const fs::path& d) { writeFile(d / "data/big.bin", bigTwo); },
         {"data/big.bin"}},
        {"missing file", [](const fs::path& d) { removeAll(d / "data/small.txt"); },
         {"data/small.txt"}},
        {"extra file", [](const fs::path& d) { writeFile(d / "data/extra", "x"); }, {}},
        {"missing directory", [](const fs::path& d) { removeAll(d); },
         {"data/big.bin", "data/small.txt", "pellgard_gl_x64.exe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(root);
        const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
        serve(one);
        fetch();
        downloaded();
        c.damage(releaseDirectory(one));
        EXPECT_ANY_THROW(readActive());
        EXPECT_EQ(fetch().release, 1u);
        EXPECT_EQ(downloaded(), c.downloads);
        EXPECT_EQ(readActive().release, 1u);
        EXPECT_EQ(releaseCount(), 1u);
    }
}

// A repair never takes the release that a running client's launcher holds
// (its shared lock). Where a held folder can be moved (POSIX), the damaged
// copy steps aside and stays, whole, until the hold ends; where it cannot
// (Windows), the repair fails "release_in_use" and leaves the release as it
// was. The first run after the hold has ended removes the copy, or repairs.
TEST_F(IncrementalTest, RepairLeavesAHeldReleaseToItsClient) {
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    serve(one);
    fetch();
    writeFile(releaseDirectory(one) / "data/big.bin", bigTwo);
    {
        const update::platform::Directory held =
            update::platform::Directory::open(releaseDirectory(one), Missing::Fail);
        held.lockShared();
#ifdef _WIN32
        EXPECT_CODE(fetch(), "release_in_use");
        EXPECT_EQ(releaseNames(), std::vector<std::string>{nameOf(one)});
        EXPECT_EQ(readFile(releaseDirectory(one) / "data/big.bin"), bigTwo);
        // no stage stays, at most a download area for the next run
        for (const std::string& name : rootNames()) EXPECT_FALSE(name.starts_with(".stage-"));
        EXPECT_TRUE(onlyResumableArea(root, one));
#else
        EXPECT_EQ(fetch().release, 1u);
        const std::vector<std::string> names = releaseNames();
        ASSERT_EQ(names.size(), 2u);
        EXPECT_TRUE(names[0].starts_with(".damaged-")) << names[0];
        EXPECT_EQ(names[1], nameOf(one));
        const fs::path aside = root / "releases" / names[0];
        EXPECT_EQ(readFile(aside / "data/small.txt"), "s1\n");
        EXPECT_EQ(readFile(aside / "pellgard_gl_x64.exe"), "client 1\n");
#endif
    }
    EXPECT_EQ(fetch().release, 1u);
    EXPECT_EQ(rootNames(), (std::vector<std::string>{"releases", "state-v1", "updater.lock"}));
    EXPECT_EQ(releaseNames(), std::vector<std::string>{nameOf(one)});
    EXPECT_EQ(readFile(releaseDirectory(one) / "data/big.bin"), bigOne);
    EXPECT_EQ(readActive().release, 1u);
}

// A release directory that an install cut before its state write left
// behind, but that is not intact, steps aside for a fresh copy; meanwhile
// the intact active release keeps reading back (what `active` and `launch`
// start from).
TEST_F(IncrementalTest, DamagedOrphanIsInstalledFresh) {
    struct Case {
        const char* name;
        const char* damaged;  // the file of the orphan rewritten, removed when contents is null
        const char* contents;
        std::vector<std::string> downloads;
    };
    const Case cases[] = {
        {"damaged file", "data/small.txt", "S2\n", {"data/small.txt"}},
        {"missing file", "pellgard_gl_x64.exe", nullptr, {"pellgard_gl_x64.exe"}},
        {"damaged manifest", ".release.manifest", "x", {"data/small.txt", "pellgard_gl_x64.exe"}},
        {"damaged signature", ".release.signature", "x",
         {"data/small.txt", "pellgard_gl_x64.exe"}},
    };
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    const PublishedRelease two = makeRelease(key, 2, filesWith("client 2\n", bigOne, "s2\n"));
    // the orphan is what a fetch into another store leaves there
    const fs::path elsewhere = dir / "elsewhere";
    serve(two);
    update::fetchAndInstall(elsewhere, policy, source);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(root);
        serve(one);
        fetch();
        const fs::path orphan = releaseDirectory(two);
        fs::copy(elsewhere / "releases" / nameOf(two), orphan, fs::copy_options::recursive);
        if (c.contents)
            writeFile(orphan / c.damaged, c.contents);
        else
            removeAll(orphan / c.damaged);
        EXPECT_EQ(readActive().release, 1u);
        serve(two);
        downloaded();
        EXPECT_EQ(fetch().release, 2u);
        EXPECT_EQ(downloaded(), c.downloads);
        EXPECT_EQ(readActive().release, 2u);
        EXPECT_EQ(releaseNames(), (std::vector<std::string>{nameOf(one), nameOf(two)}));
    }
}

// A damaged active release does not stop a higher one; offline, or offered a
// lower one, the damage stays the failure.
TEST_F(IncrementalTest, DamagedActiveReleaseAndOtherOffers) {
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    const PublishedRelease two = makeRelease(key, 2, filesWith("client 2\n", bigOne, "s2\n"));
    serve(two);
    fetch();
    writeFile(releaseDirectory(two) / "data/small.txt", "S2\n");
    serve(one);
    EXPECT_CODE(fetch(), "file_hash");
    server.route("/rel/release.manifest", replyWith("404 Not Found", ""));
    EXPECT_CODE(fetch(), "http_status");
    const PublishedRelease three = makeRelease(key, 3, filesWith("client 3\n", bigOne, "s2\n"));
    serve(three);
    downloaded();
    EXPECT_EQ(fetch().release, 3u);
    // the damaged copy offers nothing it does not hold intact
    EXPECT_EQ(downloaded(), (std::vector<std::string>{"data/small.txt", "pellgard_gl_x64.exe"}));
    EXPECT_EQ(readActive().release, 3u);
}

// Releases share the files they have in common. A damaged file is damaged in
// every release that shares it, so its hash fails wherever it is found and
// it is downloaded again; the fresh copy is a new file, and the damaged one
// is never written through.
TEST_F(IncrementalTest, DamagedSharedFileIsDownloadedAgain) {
    struct Case {
        const char* name;
        std::uint64_t offered;  // 2: the damaged active release again
    };
    const Case cases[] = {{"repair", 2}, {"update", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(root);
        const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
        const PublishedRelease two = makeRelease(key, 2, filesWith("client 2\n", bigOne, "s1\n"));
        serve(one);
        fetch();
        serve(two);
        fetch();
        downloaded();
        const fs::path shared = releaseDirectory(two) / "data/big.bin";
        ASSERT_TRUE(fs::equivalent(shared, releaseDirectory(one) / "data/big.bin"));
        writeFile(shared, bigTwo);
        const PublishedRelease offer =
            c.offered == 2 ? two : makeRelease(key, 3, filesWith("client 2\n", bigOne, "s1\n"));
        serve(offer);
        EXPECT_EQ(fetch().release, c.offered);
        EXPECT_EQ(downloaded(), std::vector<std::string>{"data/big.bin"});
        EXPECT_EQ(readFile(releaseDirectory(offer) / "data/big.bin"), bigOne);
        EXPECT_EQ(readActive().release, c.offered);
    }
}

// Every entry whose bytes the store holds is taken, however many entries
// share them, in an update and in a repair.
TEST_F(IncrementalTest, EntriesWithTheSameBytesAreAllTaken) {
    const std::string same(50000, 's');
    const PublishedRelease one = makeRelease(
        key, 1, {{"pellgard_gl_x64.exe", "client 1\n"}, {"data/a.bin", same}, {"data/b.bin", same}});
    const PublishedRelease two = makeRelease(key, 2,
                                             {{"pellgard_gl_x64.exe", "client 2\n"},
                                              {"data/a.bin", same},
                                              {"data/b.bin", same},
                                              {"data/c.bin", same},
                                              {"data/more/d.bin", same}});
    serve(one);
    fetch();
    downloaded();
    serve(two);
    EXPECT_EQ(fetch().release, 2u);
    EXPECT_EQ(downloaded(), std::vector<std::string>{"pellgard_gl_x64.exe"});
    removeAll(releaseDirectory(two) / "data/a.bin");
    removeAll(releaseDirectory(two) / "data/more");
    EXPECT_EQ(fetch().release, 2u);
    EXPECT_TRUE(downloaded().empty());
    for (const char* path : {"data/a.bin", "data/b.bin", "data/c.bin", "data/more/d.bin"})
        EXPECT_EQ(readFile(releaseDirectory(two) / path), same) << path;
    EXPECT_EQ(readActive().release, 2u);
}

// What the clean-up after an install leaves and removes.
TEST_F(IncrementalTest, CleanUpReachesOnlyWhatItShould) {
    const auto release = [&](std::uint64_t n) {
        return makeRelease(key, n, filesWith("client " + std::to_string(n) + "\n", bigOne,
                                             "s" + std::to_string(n) + "\n"));
    };
    const PublishedRelease one = release(1);
    serve(one);
    fetch();

    // A release that a running client holds stays through two updates, and
    // goes with the first one after the client ended.
    {
        const update::platform::Directory held =
            update::platform::Directory::open(releaseDirectory(one), Missing::Fail);
        held.lockShared();
        for (std::uint64_t n = 2; n <= 3; ++n) {
            serve(release(n));
            EXPECT_EQ(fetch().release, n);
        }
        EXPECT_EQ(readFile(releaseDirectory(one) / "data/big.bin"), bigOne);
        EXPECT_EQ(releaseCount(), 3u);
    }
    serve(release(4));
    EXPECT_EQ(fetch().release, 4u);
    EXPECT_FALSE(fs::exists(releaseDirectory(one)));
    EXPECT_EQ(releaseCount(), 2u);

    // Interrupted fetches of three releases leave one download area, and a
    // state file that an install did not get to rename goes.
    writeFile(root / ".state-0123456789abcdef0123456789abcdef", "left by a killed install");
    for (std::uint64_t n = 5; n <= 7; ++n) {
        const PublishedRelease next = release(n);
        serve(next);
        server.route(fileUrl(next, "data/small.txt"), replyWith("404 Not Found", ""));
        EXPECT_CODE(fetch(), "http_status");
        EXPECT_EQ(fetchStages(root).size(), 1u);
    }
    serve(release(8));
    EXPECT_EQ(fetch().release, 8u);
    EXPECT_EQ(rootNames(), (std::vector<std::string>{"releases", "state-v1", "updater.lock"}));
}

// A file of the download area with a second name was linked there from
// elsewhere: it is neither continued nor adopted, so the file outside keeps
// its bytes and its access.
TEST_F(IncrementalTest, LinkedFileInTheDownloadAreaIsNotUsed) {
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    serve(one);
    struct Case {
        const char* name;
        std::string outside;
    };
    const Case cases[] = {
        {"a part", bigOne.substr(0, 1000)},
        {"a finished file", bigOne},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(root);
        const fs::path outside = dir / "outside.bin";
        removeAll(outside);
        writeFile(outside, c.outside);
        fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
        const fs::path planted = root / (".fetch-" + one.digest) / "files/data/big.bin";
        fs::create_directories(planted.parent_path());
        fs::create_hard_link(outside, planted);
        EXPECT_EQ(fetch().release, 1u);
        EXPECT_EQ(readFile(outside), c.outside);
#ifndef _WIN32  // Windows keeps only a read-only attribute
        EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
        EXPECT_EQ(fs::hard_link_count(outside), 1u);
        EXPECT_EQ(readFile(releaseDirectory(one) / "data/big.bin"), bigOne);
    }
}

// After every install the store holds the active release and the one before
// it; stages and download areas of runs that are gone are removed, a download
// area that a running fetch holds is not.
TEST_F(IncrementalTest, StoreStaysBounded) {
    fs::create_directories(root / ".stage-0123");
    writeFile(root / ".fetch-old/files/a", "left by a killed fetch");
    writeFile(root / ".fetch-held/files/a", "in use");
    const update::platform::File held(root / ".fetch-held/updater.lock",
                                      update::platform::File::Mode::Lock);
    for (std::uint64_t n = 1; n <= 4; ++n) {
        const PublishedRelease release =
            makeRelease(key, n, filesWith("client " + std::to_string(n) + "\n", bigOne,
                                          "s" + std::to_string(n) + "\n"));
        serve(release);
        EXPECT_EQ(fetch().release, n);
        EXPECT_EQ(releaseCount(), std::min<std::uint64_t>(n, 2));
    }
    EXPECT_EQ(rootNames(), (std::vector<std::string>{".fetch-held", "releases", "state-v1",
                                                     "updater.lock"}));
    EXPECT_EQ(readActive().release, 4u);
}

#ifndef _WIN32  // forked processes, a private mount namespace and SIGKILL
// A file system too small for what must be downloaded fails "disk_space"
// before any release file is requested. Needs root for a private tmpfs.
TEST_F(IncrementalTest, NoDownloadIntoAFullFileSystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const PublishedRelease one =
        makeRelease(key, 1, filesWith("client 1\n", std::string(2 << 20, 'x'), "s1\n"));
    serve(one);
    fs::create_directories(root);
    const pid_t child = ::fork();
    if (child == 0) {
        // A private mount namespace: the tmpfs is gone with the child.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(3);
        try {
            update::fetchAndInstall(root, policy, source);
        } catch (const update::Error& error) {
            ::_exit(std::string_view(error.what()) == "disk_space" ? 0 : 1);
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(downloaded().empty());
}

// A file system mounted at a leftover stage's name is not the store's: the
// clean-up after the next install leaves what it holds. Needs root.
TEST_F(IncrementalTest, CleanUpNeverCrossesIntoAnotherFileSystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    serve(one);
    const fs::path mounted = root / ".stage-0123456789abcdef0123456789abcdef";
    fs::create_directories(mounted);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(3);
        try {
            writeFile(mounted / "sub/precious", "keep");
            update::fetchAndInstall(root, policy, source);
            ::_exit(readFile(mounted / "sub/precious") == "keep" ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A client started from the active release runs on while a fetch repairs
// that release: its files and its working directory stay until it has
// exited, and the first run after that removes them.
TEST_F(IncrementalTest, RepairWhileItsClientRuns) {
    // Says it runs, waits for the end of its input, then reads its data
    // through its working directory.
    const std::string client =
        "#!/bin/sh\necho started\nread go\n"
        "test \"$(cat data/small.txt)\" = s1 && test -f pellgard_gl_x64.exe\n";
    const PublishedRelease one = makeRelease(key, 1, filesWith(client, bigOne, "s1\n"));
    serve(one);
    fetch();
    int input[2], output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        for (const int end : {input[0], input[1], output[0], output[1]}) ::close(end);
        int code = 3;
        try {
            code = update::Installer(root, policy).launchActive(wallClock(), [](const Result&) {});
        } catch (...) {
        }
        ::_exit(code);
    }
    ::close(input[0]);
    ::close(output[1]);
    char said[8] = {};
    const bool started = ::read(output[0], said, 7) == 7 && std::string(said) == "started";
    ::close(output[0]);
    if (started) {
        writeFile(releaseDirectory(one) / "data/big.bin", bigTwo);
        EXPECT_EQ(fetch().release, 1u);
        EXPECT_EQ(releaseCount(), 2u);
    }
    ::close(input[1]);  // the client goes on
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the client did not find its files";
    EXPECT_EQ(fetch().release, 1u);
    EXPECT_EQ(releaseNames(), std::vector<std::string>{nameOf(one)});
    EXPECT_EQ(readActive().release, 1u);
}

// A repair or an update killed at any moment leaves a store that the next
// fetch brings to a verified release.
TEST_F(IncrementalTest, KilledAtRandomMomentsTheNextFetchRecovers) {
    std::mt19937 random(20261214);
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    const PublishedRelease two =
        makeRelease(key, 2, filesWith("client 2\n", std::string(3 << 20, 't'), "s2\n"));
    constexpr int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        removeAll(root);
        serve(one);
        fetch();
        const bool repair = round % 2 == 0;
        if (repair) {
            writeFile(releaseDirectory(one) / "data/big.bin", bigTwo);
        } else {
            serve(two);
        }
        const pid_t child = ::fork();
        if (child == 0) {
            try {
                update::fetchAndInstall(root, policy, source);
            } catch (...) {
            }
            ::_exit(0);
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 40000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const Result after = fetch();
        EXPECT_EQ(after.release, repair ? 1u : 2u);
        EXPECT_EQ(readActive().release, after.release);
    }
}
#endif  // _WIN32

}  // namespace
}  // namespace kelvaris::testing
