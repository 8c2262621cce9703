// Every step of the commit sequence failing in turn: the install reports the
// failure, the old state stays byte for byte, and nothing temporary remains.
#ifndef _WIN32  // the POSIX layer's call table
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "platform/posix/system_calls.hpp"
#include "store_fixture.hpp"

namespace kelvaris::testing {
namespace {

namespace posix = update::platform::posix;

// Fails one call of a kind that touches a chosen path. Calls are matched on
// the path of their descriptor (for a rename: the target directory's path
// and the target name), so a file flushed through a handle opened again for
// the flush is still recognised by its name.
struct PathFault {
    enum class Call { Write, Fsync, Syncfs, Rename } call = Call::Write;
    std::string part;  // the path contains this text (or ends with it when atEnd)
    bool atEnd = false;
    int error = 0;
    int failAt = 0;  // which matching call fails (0: the first)
    int matched = 0;
    int hits = 0;

    bool matches(const std::string& path) const {
        if (atEnd) return path.ends_with(part);
        return path.find(part) != std::string::npos;
    }
};
std::vector<PathFault> faults;
std::mutex faultsMutex;  // staged files are written on several threads

std::string pathOf(int fd) {
    char buffer[PATH_MAX + 1] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = ::readlink(link.c_str(), buffer, PATH_MAX);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// True when a planned fault of this kind fires for the path.
bool fire(PathFault::Call call, const std::string& path) {
    std::lock_guard lock(faultsMutex);
    for (PathFault& fault : faults) {
        if (fault.call != call || !fault.matches(path)) continue;
        if (fault.matched++ != fault.failAt) continue;
        ++fault.hits;
        errno = fault.error;
        return true;
    }
    return false;
}

class InjectedPathFaults {
public:
    explicit InjectedPathFaults(std::vector<PathFault> plan) {
        faults = std::move(plan);
        posix::SystemCalls& calls = posix::systemCalls();
        calls.write = [](int fd, const void* buffer, std::size_t count) -> ssize_t {
            if (fire(PathFault::Call::Write, pathOf(fd))) return -1;
            return ::write(fd, buffer, count);
        };
        calls.fsync = [](int fd) {
            if (fire(PathFault::Call::Fsync, pathOf(fd))) return -1;
            return ::fsync(fd);
        };
        calls.linuxSyncfs = [](int fd) {
            if (fire(PathFault::Call::Syncfs, pathOf(fd))) return -1;
            return ::syncfs(fd);
        };
        // The store's volume is one whose syncfs is a flush, whatever holds
        // the test's directory: a stage of many files is flushed through it.
        calls.linuxFstatfs = [](int, struct statfs* status) {
            *status = {};
            status->f_type = EXT4_SUPER_MAGIC;
            return 0;
        };
        calls.linuxRenameat2 = [](int fromDir, const char* from, int toDir, const char* to,
                                  unsigned flags) {
            if (fire(PathFault::Call::Rename, pathOf(toDir) + "/" + to)) return -1;
            return ::renameat2(fromDir, from, toDir, to, flags);
        };
    }
    ~InjectedPathFaults() { posix::resetSystemCalls(); }
    InjectedPathFaults(const InjectedPathFaults&) = delete;
    InjectedPathFaults& operator=(const InjectedPathFaults&) = delete;

    static int hits() {
        int total = 0;
        for (const PathFault& fault : faults) total += fault.hits;
        return total;
    }
};

TEST(CommitSequence, EachStepFailing) {
    using Call = PathFault::Call;
    struct Case {
        const char* name;
        PathFault plan;
        const char* code;
        bool manyFiles = false;  // a stage flushed as a whole, not file by file
    };
    // The tree of the store, with root ".../store":
    // staged files in ".stage-*", the stage made durable and renamed into
    // ".../releases/N-D", the temporary state ".state-*" renamed onto
    // "state-v1". Staged files are copied on several threads, so a write
    // fault names one file.
    const Case cases[] = {
        // building the stage
        {"staged file write", {Call::Write, "/data/maps/one.bin", true, EIO}, "file_write"},
        {"staged file write, disk full",
         {Call::Write, "/data/maps/one.bin", true, ENOSPC},
         "disk_space"},
        {"stage metadata write", {Call::Write, "/.release.signature", true, EIO}, "file_write"},
        // making it durable: file by file, or all at once when it is large
        {"staged file flush", {Call::Fsync, "/data/maps/one.bin", true, EIO}, "file_flush"},
        {"stage metadata flush", {Call::Fsync, "/.release.manifest", true, EIO}, "file_flush"},
        {"stage directory flush", {Call::Fsync, "/data/maps", true, EIO}, "file_flush"},
        {"flush of a large stage", {Call::Syncfs, "/.stage-", false, EIO}, "file_flush", true},
        {"stage rename", {Call::Rename, "/releases/", false, EIO}, "publish_failed"},
        {"releases fsync after the rename",
         {Call::Fsync, "/store/releases", true, EIO},
         "publish_failed"},
        // replacing the state
        {"state write", {Call::Write, "/.state-", false, ENOSPC}, "disk_space"},
        {"state fsync", {Call::Fsync, "/.state-", false, EIO}, "file_flush"},
        {"state rename", {Call::Rename, "/state-v1", true, EIO}, "publish_failed"},
        {"root fsync after the rename", {Call::Fsync, "/store", true, EIO}, "publish_failed"},
        {"root fsync after the rename, disk full",
         {Call::Fsync, "/store", true, ENOSPC},
         "disk_space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture bench;
        Files files = StoreFixture::defaultFiles("2");
        // more files than the stage flushes one by one
        if (c.manyFiles)
            for (int i = 0; i < 129; ++i) files["data/many/" + std::to_string(i)] = std::to_string(i);
        Signed one = bench.release(1), two = bench.release(2, files);
        bench.install(one);
        const std::string state = bench.state();
        {
            InjectedPathFaults injected({c.plan});
            EXPECT_CODE(bench.install(two, bench.now + 5), c.code);
            // a failed flush is never retried, and nothing goes on after a failure
            EXPECT_EQ(InjectedPathFaults::hits(), 1);
            EXPECT_EQ(faults[0].matched, 1);
        }
        EXPECT_EQ(bench.state(), state);
        EXPECT_TRUE(bench.leftovers().empty());
        EXPECT_EQ(bench.readActive().release, 1u);
        // the next install completes, adopting a release directory left behind
        EXPECT_EQ(bench.install(two, bench.now + 5).status, Status::Installed);
        EXPECT_EQ(bench.readActive().release, 2u);
        EXPECT_EQ(bench.releaseCount(), 2u);
    }
}

// The root's flush after the state's exchange fails, and so does the undo:
// the install says so, and both names are left as they are, the old state
// under the temporary name for whoever repairs the store.
TEST(CommitSequence, FailedUndoOfTheStateExchange) {
    using Call = PathFault::Call;
    StoreFixture bench;
    Signed one = bench.release(1), two = bench.release(2);
    bench.install(one);
    const std::string state = bench.state();
    {
        InjectedPathFaults injected({{Call::Fsync, "/store", true, EIO},
                                     // the exchange passes, its undo fails
                                     {Call::Rename, "/state-v1", true, EIO, 1}});
        EXPECT_CODE(bench.install(two, bench.now + 5), "publish_undo_failed");
        EXPECT_EQ(InjectedPathFaults::hits(), 2);
    }
    const std::vector<std::string> left = bench.leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".state-")) << left[0];
    EXPECT_EQ(readFile(bench.root / left[0]), state);
    EXPECT_EQ(bench.state(), update::detail::stateText(2, two.digest(), bench.now + 5));
}

// An install that adopts a release directory left by an interrupted install
// makes its name durable before the state names it.
TEST(CommitSequence, AdoptedOrphanIsFlushedBeforeTheState) {
    StoreFixture bench;
    Signed one = bench.release(1), two = bench.release(2);
    bench.install(one);
    StoreFixture elsewhere;
    elsewhere.policy = bench.policy;
    const Result built =
        elsewhere.installer().install(two.bytes(), two.signature, two.payload, bench.now);
    fs::copy(built.directory, bench.releaseDirectory(two), fs::copy_options::recursive);
    const std::string state = bench.state();
    {
        InjectedPathFaults injected({{PathFault::Call::Fsync, "/store/releases", true, EIO}});
        EXPECT_CODE(bench.install(two, bench.now + 5), "file_flush");
        EXPECT_EQ(InjectedPathFaults::hits(), 1);
    }
    EXPECT_EQ(bench.state(), state);
    EXPECT_TRUE(bench.leftovers().empty());
    EXPECT_EQ(bench.install(two, bench.now + 5).status, Status::Installed);
    EXPECT_EQ(bench.readActive().release, 2u);
}

}  // namespace
}  // namespace kelvaris::testing
#endif  // _WIN32
