// The install transaction and the read-back of the active release, on real
// store roots.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/posix/system_calls.hpp"
#endif
#include "store_fixture.hpp"

namespace kelvaris::testing {
namespace {

namespace detail = update::detail;
#ifndef _WIN32
namespace posix = update::platform::posix;

unsigned modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}
#endif

TEST(Install, FirstReleaseAndItsReadBack) {
    StoreFixture bench;
    Signed s = bench.release(1);
    Result r = bench.install(s);
    EXPECT_EQ(r.status, Status::Installed);
    EXPECT_EQ(r.release, 1u);
    EXPECT_EQ(r.manifestDigest, s.digest());
    EXPECT_EQ(r.directory, update::platform::nativePath(bench.releaseDirectory(s)));
    EXPECT_EQ(r.executable, r.directory / "pellgard_gl_x64.exe");
    for (const auto& [path, contents] : s.files) EXPECT_EQ(readFile(r.directory / path), contents);
    EXPECT_EQ(readFile(r.directory / ".release.manifest"), s.manifest);
    EXPECT_EQ(readFile(r.directory / ".release.signature"),
              std::string(s.signature.begin(), s.signature.end()));
    EXPECT_EQ(bench.state(), detail::stateText(1, s.digest(), bench.now));
    EXPECT_TRUE(bench.leftovers().empty());
#ifndef _WIN32
    // modes: private directories and lock, read-only files, a runnable
    // entrypoint that no one may change either
    EXPECT_EQ(modeOf(bench.root), 0700u);
    EXPECT_EQ(modeOf(bench.root / "releases"), 0700u);
    EXPECT_EQ(modeOf(r.directory), 0700u);
    EXPECT_EQ(modeOf(r.directory / "data/maps"), 0700u);
    EXPECT_EQ(modeOf(r.directory / "config.ini"), 0444u);
    EXPECT_EQ(modeOf(r.directory / ".release.manifest"), 0444u);
    EXPECT_EQ(modeOf(r.directory / ".release.signature"), 0444u);
    EXPECT_EQ(modeOf(r.executable), 0555u);
    EXPECT_EQ(modeOf(bench.root / "state-v1"), 0444u);
    EXPECT_EQ(modeOf(bench.root / "updater.lock"), 0600u);
#else
    // Windows: published files read-only, the lock writable
    for (const char* name : {"config.ini", ".release.manifest", ".release.signature",
                             "pellgard_gl_x64.exe", "data/maps/one.bin"})
        EXPECT_TRUE(readOnly(r.directory / name)) << name;
    EXPECT_TRUE(readOnly(bench.root / "state-v1"));
    EXPECT_FALSE(readOnly(bench.root / "updater.lock"));
#endif

    Result active = bench.readActive(bench.now + 10);
    EXPECT_EQ(active.status, Status::AlreadyCurrent);
    EXPECT_EQ(active.release, r.release);
    EXPECT_EQ(active.manifestDigest, r.manifestDigest);
    EXPECT_EQ(active.directory, r.directory);
    EXPECT_EQ(active.executable, r.executable);
    EXPECT_EQ(bench.state(), detail::stateText(1, s.digest(), bench.now));
}

TEST(Install, AlreadyCurrentWritesNothing) {
    StoreFixture bench;
    Signed s = bench.release(3);
    Result first = bench.install(s);
    std::string state = bench.state();
    Result again = bench.install(s, bench.now + 500);
    EXPECT_EQ(again.status, Status::AlreadyCurrent);
    EXPECT_EQ(again.directory, first.directory);
    EXPECT_EQ(bench.state(), state);
    EXPECT_EQ(bench.releaseCount(), 1u);
    EXPECT_TRUE(bench.leftovers().empty());
}

TEST(Install, NewerReleaseKeepsTheOlderAndRaisesTheTime) {
    StoreFixture bench;
    Signed six = bench.release(6), seven = bench.release(7), eight = bench.release(8);
    bench.install(six, bench.now);
    // a clock behind the stored time (within the skew) does not lower it
    EXPECT_EQ(bench.install(seven, bench.now - 100).status, Status::Installed);
    EXPECT_EQ(bench.state(), detail::stateText(7, seven.digest(), bench.now));
    EXPECT_TRUE(fs::is_directory(bench.releaseDirectory(six)));
    bench.install(eight, bench.now + 50);
    EXPECT_EQ(bench.state(), detail::stateText(8, eight.digest(), bench.now + 50));
    // the active release and the one before it are kept, no more
    EXPECT_EQ(bench.releaseCount(), 2u);
    EXPECT_TRUE(fs::is_directory(bench.releaseDirectory(seven)));
    EXPECT_FALSE(fs::exists(bench.releaseDirectory(six)));
}

TEST(Install, RefusalsLeaveTheStoreUnchanged) {
    using Prepare = std::function<Signed(StoreFixture&)>;
    struct Case {
        const char* name;
        Prepare offer;  // called after release 6 is active
        const char* code;
    };
    const Case cases[] = {
        {"downgrade", [](StoreFixture& b) { return b.release(5); }, "downgrade"},
        {"same release, other content",
         [](StoreFixture& b) { return b.release(6, StoreFixture::defaultFiles("other")); },
         "same_release_different_digest"},
        {"expired manifest",
         [](StoreFixture& b) {
             return b.release(7, StoreFixture::defaultFiles("7"), [](ManifestText& t) {
                 t.expires = std::to_string(StoreFixture::now - 1);
             });
         },
         "manifest_time"},
        {"clock set back", [](StoreFixture& b) { return b.release(7); }, "clock_rollback"},
        // payloads that differ from the manifest: refused before a stage exists
        // or during the copy, never leaving a stage behind
        {"extra payload file",
         [](StoreFixture& b) {
             Signed s = b.release(7);
             writeFile(s.payload / "data/extra", "");
             return s;
         },
         "unexpected_file"},
        {"changed payload byte",
         [](StoreFixture& b) {
             Signed s = b.release(7);
             std::string changed = s.files["data/maps/one.bin"];
             changed[40000] ^= 1;
             writeFile(s.payload / "data/maps/one.bin", changed);
             return s;
         },
         "file_hash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture bench;
        bench.install(bench.release(6));
        std::string state = bench.state();
        Signed offered = c.offer(bench);
        std::uint64_t at = std::string(c.name) == "clock set back" ? bench.now - 301 : bench.now;
        EXPECT_CODE(bench.install(offered, at), c.code);
        EXPECT_EQ(bench.state(), state);
        EXPECT_EQ(bench.releaseCount(), 1u);
        EXPECT_TRUE(bench.leftovers().empty());
    }
}

// A first install that is refused creates no store: the payload is checked
// before the root is made.
TEST(Install, RefusedFirstInstallCreatesNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& payload)> change;
        const char* code;
    };
    const Case cases[] = {
        {"extra payload file", [](const fs::path& p) { writeFile(p / "data/extra", ""); },
         "unexpected_file"},
        {"missing payload file", [](const fs::path& p) { fs::remove(p / "config.ini"); },
         "missing_file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture bench;
        Signed offered = bench.release(1);
        c.change(offered.payload);
        EXPECT_CODE(bench.install(offered), c.code);
        EXPECT_FALSE(fs::exists(bench.root));
    }
}

// A root written with a trailing separator still has its failed stage removed.
TEST(Install, FailedCopyUnderRootWithTrailingSeparator) {
    StoreFixture bench;
    Signed s = bench.release(1);
    writeFile(s.payload / "config.ini", "tag=X\n");
    Installer installer(bench.root.string() + "/", bench.policy);
    EXPECT_CODE(installer.install(s.bytes(), s.signature, s.payload, bench.now), "file_hash");
    EXPECT_TRUE(bench.leftovers().empty());
    EXPECT_EQ(bench.releaseCount(), 0u);
}

// Without a state, "releases" may hold only what a first install cut off
// between publishing its release and writing the state leaves (a power cut
// can): the next install goes on from there. Anything else may be a store
// whose state was lost, and is refused.
TEST(Install, ReleasesWithoutState) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> left;  // first installs cut off before their state
        const char* other;                // one more entry of "releases", or nullptr
        std::uint64_t installed;
        const char* code;  // nullptr: installed, the state names it
    };
    const Case cases[] = {
        // what a cut-off first install leaves
        {"its own release", {2}, nullptr, 2, nullptr},
        {"a lower release", {1}, nullptr, 2, nullptr},
        {"both", {1, 2}, nullptr, 2, nullptr},
        // anything else
        {"a higher release", {3}, nullptr, 2, "missing_state_with_releases"},
        {"an empty directory", {}, "leftover", 1, "missing_state_with_releases"},
        {"a directory named for this release", {}, "2-0000000000000000000000000000000000000000000000000000000000000000", 2,
         "missing_state_with_releases"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture bench;
        for (const std::uint64_t left : c.left) {
            ASSERT_EQ(bench.install(bench.release(left)).release, left);
            removeAll(bench.root / "state-v1");
        }
        if (c.other) fs::create_directories(bench.root / "releases" / c.other);
        const Signed s = bench.release(c.installed);
        if (c.code) {
            EXPECT_CODE(bench.install(s), c.code);
            EXPECT_FALSE(fs::exists(bench.root / "state-v1"));
            continue;
        }
        EXPECT_EQ(bench.install(s).status, Status::Installed);
        EXPECT_EQ(bench.readActive().release, c.installed);
        EXPECT_TRUE(bench.leftovers().empty());
    }
}

TEST(Install, DeletedActiveDirectory) {
    StoreFixture bench;
    Signed one = bench.release(1);
    bench.install(one);
    removeAll(bench.releaseDirectory(one));
    EXPECT_CODE(bench.install(one), "file_open_or_lock");
    EXPECT_EQ(bench.install(bench.release(2)).status, Status::Installed);
}

// An install interrupted after its rename leaves a release directory that
// the state does not name: the same manifest adopts it when it is intact,
// and otherwise sets it aside for a fresh copy, which the prune after the
// install removes.
TEST(Install, OrphanedReleaseDirectory) {
    struct Case {
        const char* name;
        const char* damaged;  // file of the orphan changed, if set
        bool adopted;
    };
    const Case cases[] = {
        {"intact orphan is adopted", nullptr, true},
        {"other manifest", ".release.manifest", false},
        {"other signature", ".release.signature", false},
        {"damaged file", "config.ini", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture bench;
        bench.install(bench.release(1));
        Signed two = bench.release(2);
        // the orphan is what an install into another root leaves there
        StoreFixture elsewhere;
        elsewhere.policy = bench.policy;
        Result built =
            elsewhere.installer().install(two.bytes(), two.signature, two.payload, bench.now);
        fs::copy(built.directory, bench.releaseDirectory(two), fs::copy_options::recursive);
        const fs::path orphaned = bench.releaseDirectory(two) / "config.ini";
        if (c.damaged) {
            std::string bytes = readFile(bench.releaseDirectory(two) / c.damaged);
            bytes[0] ^= 1;
            writeFile(bench.releaseDirectory(two) / c.damaged, bytes);
        }
        const fs::path kept = bench.dir / "kept";
        fs::create_hard_link(orphaned, kept);
        EXPECT_EQ(bench.readActive().release, 1u);
        EXPECT_EQ(bench.install(two).status, Status::Installed);
        EXPECT_EQ(bench.readActive().release, 2u);
        // adopted: the orphan's own file; set aside: a fresh copy
        EXPECT_EQ(fs::equivalent(kept, bench.releaseDirectory(two) / "config.ini"), c.adopted);
        EXPECT_EQ(bench.releaseCount(), 2u);
        EXPECT_TRUE(bench.leftovers().empty());
    }
}

TEST(ReadActive, MissingOrEmptyRoot) {
    StoreFixture bench;
    EXPECT_CODE(bench.readActive(), "directory_missing");
    EXPECT_FALSE(fs::exists(bench.root));
    fs::create_directories(bench.root);
    EXPECT_CODE(bench.readActive(), "not_installed");
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(bench.root)) names.push_back(entry.path());
    EXPECT_EQ(names, std::vector<fs::path>{bench.root / "updater.lock"});
}

TEST(ReadActive, ReVerifiesTheStore) {
    using Change = std::function<void(StoreFixture&, const Signed& older, const Signed& active)>;
    auto dirOf = [](StoreFixture& b, const Signed& s) { return b.releaseDirectory(s); };
    struct Case {
        const char* name;
        Change change;
        const char* code;  // nullptr: reads back
        std::uint64_t release = 2;
        std::uint64_t at = StoreFixture::now;
    };
    const Case cases[] = {
        {"expired since its install", [](StoreFixture&, const Signed&, const Signed&) {}, nullptr, 2,
         StoreFixture::now + 200000},
        // the state alone decides which release is active
        {"state names the older release",
         [](StoreFixture& b, const Signed& older, const Signed&) {
             writeFile(b.root / "state-v1", detail::stateText(1, older.digest(), StoreFixture::now));
         },
         nullptr, 1},
        {"state names a missing directory",
         [](StoreFixture& b, const Signed&, const Signed&) {
             writeFile(b.root / "state-v1",
                       detail::stateText(9, std::string(64, 'b'), StoreFixture::now));
         },
         "directory_missing"},
        {"clock far behind the stored time", [](StoreFixture&, const Signed&, const Signed&) {},
         "clock_rollback", 2, StoreFixture::now - 301},
        // the release directory's contents
        {"extra file",
         [&](StoreFixture& b, const Signed&, const Signed& a) {
             writeFile(dirOf(b, a) / "modules/new.lua", "");
         },
         "unexpected_file"},
        {"changed byte",
         [&](StoreFixture& b, const Signed&, const Signed& a) {
             writeFile(dirOf(b, a) / "config.ini", "tag=3\n");
         },
         "file_hash"},
        {"deleted file",
         [&](StoreFixture& b, const Signed&, const Signed& a) {
             removeAll(dirOf(b, a) / "config.ini");
         },
         "missing_file"},
        {"changed signature",
         [&](StoreFixture& b, const Signed&, const Signed& a) {
             std::string sig(a.signature.begin(), a.signature.end());
             sig[10] ^= 1;
             writeFile(dirOf(b, a) / ".release.signature", sig);
         },
         "bad_signature"},
        {"another release's manifest",
         [&](StoreFixture& b, const Signed& older, const Signed& a) {
             for (const char* name : {".release.manifest", ".release.signature"})
                 writeFile(dirOf(b, a) / name, readFile(dirOf(b, older) / name));
         },
         "state_manifest"},
        {"oversized signature",
         [&](StoreFixture& b, const Signed&, const Signed& a) {
             writeFile(dirOf(b, a) / ".release.signature", std::string(65, 's'));
         },
         "file_limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture bench;
        Signed older = bench.release(1), active = bench.release(2);
        bench.install(older);
        bench.install(active);
        c.change(bench, older, active);
        std::string state = bench.state();
        if (c.code) {
            EXPECT_CODE(bench.readActive(c.at), c.code);
        } else {
            Result r = bench.readActive(c.at);
            EXPECT_EQ(r.status, Status::AlreadyCurrent);
            EXPECT_EQ(r.release, c.release);
        }
        EXPECT_EQ(bench.state(), state);
    }
}

TEST(ReadActive, ExpiredManifestIsNotInstalledAgain) {
    StoreFixture bench;
    Signed s = bench.release(1);
    bench.install(s);
    const std::uint64_t later = bench.now + 200000;
    EXPECT_EQ(bench.readActive(later).release, 1u);
    EXPECT_CODE(bench.install(s, later), "manifest_time");
}

// A time refusal names the rule that failed, so that a release that ran out
// (offered anew or the active one offered again) is never told as a clock
// set back, nor the other way round.
TEST(Install, TimeRefusalsNameTheirRule) {
    using Detail = update::Error::Detail;
    const Failure expired{"manifest_time", Detail::ManifestExpired};
    const Failure behind{"clock_rollback", Detail::ClockBehindStore};
    struct Case {
        const char* name;
        std::function<void(StoreFixture&)> call;  // after release 1 is installed at now
        Failure expected;
    };
    const std::uint64_t now = StoreFixture::now;
    const Case cases[] = {
        // the release ran out
        {"an expired release offered",
         [&](StoreFixture& b) {
             b.install(b.release(2, StoreFixture::defaultFiles("2"),
                                 [&](ManifestText& t) { t.expires = std::to_string(now - 1); }));
         },
         expired},
        {"the active release offered again after its expiry",
         [&](StoreFixture& b) { b.install(b.release(1), now + 200000); }, expired},
        // the clock was set back behind the store's last time
        {"an install", [&](StoreFixture& b) { b.install(b.release(2), now - 301); }, behind},
        {"reading the active release", [&](StoreFixture& b) { b.readActive(now - 301); }, behind},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture bench;
        bench.install(bench.release(1));
        EXPECT_EQ(failureOf([&] { c.call(bench); }), c.expected);
    }
}

#ifndef _WIN32  // the POSIX layer's call table
namespace stageRace {

// Another process takes the stage's random name between the name being drawn
// and the directory being made: mkdirat of a ".stage-" name makes the
// directory itself and then reports that it already existed.
int mkdiratTaken(int dirFd, const char* name, mode_t mode) {
    if (std::string_view(name).starts_with(".stage-")) {
        ::mkdirat(dirFd, name, mode);
        errno = EEXIST;
        return -1;
    }
    return ::mkdirat(dirFd, name, mode);
}

}  // namespace stageRace

TEST(Install, StageNameTakenByAnotherDirectory) {
    StoreFixture bench;
    Signed s = bench.release(1);
    posix::systemCalls().mkdirat = stageRace::mkdiratTaken;
    EXPECT_CODE(bench.install(s), "stage_exists");
    posix::resetSystemCalls();
    // Nothing was published or recorded, and the foreign directory is left
    // alone: the store removes only stages it made itself.
    EXPECT_FALSE(fs::exists(bench.root / "state-v1"));
    EXPECT_EQ(bench.releaseCount(), 0u);
    EXPECT_EQ(bench.leftovers().size(), 1u);
}

namespace halfMade {

// The steps right after the stage's directory is made, each failing: the open
// that sets its mode and setting the mode once, the open that holds it every
// time (a single failure of that open is tried again).
enum class Step { OpenForMode, SetMode, OpenToHold };
Step failing;
int stageOpens = 0;
int firstFd = -1;
bool fired = false;

int openat(int dirFd, const char* name, int flags, mode_t mode) {
    if (!std::string_view(name).starts_with(".stage-"))
        return ::openat(dirFd, name, flags, mode);
    const int n = stageOpens++;
    if ((!fired && failing == Step::OpenForMode && n == 0) ||
        (failing == Step::OpenToHold && n >= 1 && n <= 2)) {
        fired = true;
        return errno = EACCES, -1;
    }
    const int fd = ::openat(dirFd, name, flags, mode);
    if (n == 0) firstFd = fd;
    return fd;
}

int fchmod(int fd, mode_t mode) {
    if (!fired && failing == Step::SetMode && fd == firstFd) {
        fired = true;
        return errno = EPERM, -1;
    }
    return ::fchmod(fd, mode);
}

}  // namespace halfMade

// A stage whose making failed half-way is removed again.
TEST(Install, StageMadeHalfWayIsRemoved) {
    using Step = halfMade::Step;
    struct Case {
        const char* name;
        Step step;
        const char* code;  // nullptr: a file-system error
    };
    const Case cases[] = {
        {"open to set the mode", Step::OpenForMode, nullptr},
        {"setting the mode", Step::SetMode, nullptr},
        {"open to hold it", Step::OpenToHold, "filesystem_status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture bench;
        Signed s = bench.release(1);
        halfMade::failing = c.step;
        halfMade::stageOpens = 0;
        halfMade::firstFd = -1;
        halfMade::fired = false;
        posix::systemCalls().openat = halfMade::openat;
        posix::systemCalls().fchmod = halfMade::fchmod;
        // Without the one-call walk, every open of the stage is one of the
        // level walk's, whose failures are counted above.
        posix::systemCalls().linuxOpenat2 = [](int, const char*, open_how*, std::size_t) {
            return errno = ENOSYS, -1;
        };
        if (c.code) {
            EXPECT_CODE(bench.install(s), c.code);
        } else {
            EXPECT_THROW(bench.install(s), fs::filesystem_error);
        }
        posix::resetSystemCalls();
        EXPECT_TRUE(halfMade::fired);
        EXPECT_TRUE(bench.leftovers().empty());
        EXPECT_FALSE(fs::exists(bench.root / "state-v1"));
        EXPECT_EQ(bench.install(s).status, Status::Installed);
    }
}

#endif  // _WIN32

}  // namespace
}  // namespace kelvaris::testing
