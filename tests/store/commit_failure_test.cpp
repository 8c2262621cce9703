// Every step of the commit sequence failing in turn: the install reports the
// failure, the old state stays byte for byte, and nothing temporary remains.
#include <unistd.h>

#include <climits>

#include "store_fixture.hpp"

namespace kelvaris::testing {
namespace {

namespace platform = update::platform;

// Fails the calls of one kind that touch a chosen path, counting them.
struct PathFault {
    enum class Call { Write, Fsync, Syncfs, Rename } call = Call::Write;
    std::string part;  // the path contains this text (or ends with it when atEnd)
    bool atEnd = false;
    int error = 0;
    int hits = 0;

    bool matches(const std::string& path) const {
        if (atEnd) return path.size() >= part.size() && path.ends_with(part);
        return path.find(part) != std::string::npos;
    }
};
PathFault fault;

std::string pathOf(int fd) {
    char buffer[PATH_MAX + 1] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = ::readlink(link.c_str(), buffer, PATH_MAX);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

class InjectedPathFault {
public:
    explicit InjectedPathFault(PathFault plan) {
        fault = std::move(plan);
        platform::SystemCalls& calls = platform::systemCalls();
        calls.write = [](int fd, const void* buffer, std::size_t count) -> ssize_t {
            if (fault.call == PathFault::Call::Write && fault.matches(pathOf(fd))) {
                ++fault.hits;
                return errno = fault.error, -1;
            }
            return ::write(fd, buffer, count);
        };
        calls.fsync = [](int fd) {
            if (fault.call == PathFault::Call::Fsync && fault.matches(pathOf(fd))) {
                ++fault.hits;
                return errno = fault.error, -1;
            }
            return ::fsync(fd);
        };
        calls.syncfs = [](int fd) {
            if (fault.call == PathFault::Call::Syncfs && fault.matches(pathOf(fd))) {
                ++fault.hits;
                return errno = fault.error, -1;
            }
            return ::syncfs(fd);
        };
        calls.renameat2 = [](int fromDir, const char* from, int toDir, const char* to,
                             unsigned flags) {
            // the undo of a rename moves the other way and is not refused
            if (fault.call == PathFault::Call::Rename && fault.matches(to) && fault.hits == 0) {
                ++fault.hits;
                return errno = fault.error, -1;
            }
            return ::renameat2(fromDir, from, toDir, to, flags);
        };
    }
    ~InjectedPathFault() { platform::resetSystemCalls(); }
    InjectedPathFault(const InjectedPathFault&) = delete;
    InjectedPathFault& operator=(const InjectedPathFault&) = delete;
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
        {"staged file write", {Call::Write, "/data/maps/one.bin", true, ENOSPC}, "file_write"},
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
        {"state write", {Call::Write, "/.state-", false, ENOSPC}, "file_write"},
        {"state fsync", {Call::Fsync, "/.state-", false, EIO}, "file_flush"},
        {"state rename", {Call::Rename, "/state-v1", true, EIO}, "publish_failed"},
        {"root fsync after the rename", {Call::Fsync, "/store", true, ENOSPC}, "publish_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture bench;
        Files files = StoreFixture::defaultFiles("2");
        if (c.manyFiles)
            for (std::size_t i = 0; i <= update::detail::StageFlush::fileByFileLimit; ++i)
                files["data/many/" + std::to_string(i)] = std::to_string(i);
        Signed one = bench.release(1), two = bench.release(2, files);
        bench.install(one);
        const std::string state = bench.state();
        {
            InjectedPathFault injected(c.plan);
            EXPECT_CODE(bench.install(two, bench.now + 5), c.code);
            // a failed flush is never retried, and nothing goes on after a failure
            EXPECT_EQ(fault.hits, 1);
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

}  // namespace
}  // namespace kelvaris::testing
