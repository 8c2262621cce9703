// Updates on small, real file systems: an ext4 image on a loop device and a
// tmpfs, each mounted in a child process's private mount namespace (gone with
// the child). An update costs the disk only its changed files, the room for
// them is there before the first download or nothing is downloaded (and
// never made from a release the update still reads), and a disk that fills
// up during the download leaves the active release untouched and the
// finished downloads kept. What was downloaded is proved by the
// server's request log; what the store holds is read inside the child.
#ifndef _WIN32  // forked processes, mount namespaces and loop devices

#include "fetch/fetch.hpp"
#include "fetch/forms.hpp"
#include "fetch/served_release.hpp"
#include "fetch/release_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <deque>
#include <memory>
#include <optional>

namespace kelvaris::testing {
namespace {

using update::FetchControls;
using update::FetchPhase;
using update::FetchProgress;
using update::HttpSource;

constexpr std::uint64_t MiB = 1 << 20;

// Runs a program with these arguments; true when it exits 0.
bool runProgram(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The store's file system.
struct FileSystem {
    const char* name;
    bool loopImage;  // an ext4 image on a loop device, else a tmpfs
};

void PrintTo(const FileSystem& fileSystem, std::ostream* out) { *out << fileSystem.name; }

// A mount point, and for ext4 the image mounted on it; 64 MiB either way.
struct Volume {
    fs::path mountPoint;
    fs::path image;
};

// Mounts the volume in a private mount namespace of the calling process.
// Answers what failed, or "".
std::string mountPrivately(const Volume& volume) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "a private mount namespace";
    if (volume.image.empty())
        return ::mount("tmpfs", volume.mountPoint.c_str(), "tmpfs", 0,
                       "size=64m,nr_inodes=4096,mode=0755") == 0
                   ? ""
                   : "a tmpfs";
    return runProgram({"mount", "-o", "loop", volume.image.string(), volume.mountPoint.string()})
               ? ""
               : "mount -o loop (no loop device?)";
}

// A child process that mounts a volume and then runs `body` there. Its
// findings come back as lines, and each report waits until the parent asks
// for the next one, so that the parent can change what the server offers and
// read its request log between two of the child's steps. The first report is
// "mounted", or what could not be set up.
class Child {
public:
    using Report = std::function<void(const std::string&)>;

    Child(const Volume& volume, const std::function<void(const Report&)>& body) {
        int reports[2];
        int acks[2];
        if (::pipe2(reports, O_CLOEXEC) != 0 || ::pipe2(acks, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(reports[0]);
            ::close(acks[1]);
            const Report report = [&](const std::string& finding) {
                std::string line = finding;
                std::replace(line.begin(), line.end(), '\n', ' ');
                line += '\n';
                for (std::size_t sent = 0; sent < line.size();) {
                    const ssize_t done =
                        ::write(reports[1], line.data() + sent, line.size() - sent);
                    if (done <= 0) ::_exit(4);
                    sent += static_cast<std::size_t>(done);
                }
                char go = 0;
                if (::read(acks[0], &go, 1) != 1) ::_exit(4);
            };
            const std::string failed = mountPrivately(volume);
            if (!failed.empty()) {
                report("cannot set up " + failed);
                ::_exit(3);
            }
            report("mounted");
            try {
                body(report);
            } catch (const std::exception& error) {
                report(std::string("exception ") + error.what());
                ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(reports[1]);
        ::close(acks[0]);
        reports_ = reports[0];
        acks_ = acks[1];
        if (pid_ < 0) throw std::runtime_error("fork");
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child() {
        ::close(reports_);
        ::close(acks_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // The child's next report; "(ended)" when it ended without one. A child
    // silent for ten minutes counts as ended (a bound against a hang, not a
    // measure of speed).
    std::string next() {
        if (owed_) {
            const char go = 1;
            if (::write(acks_, &go, 1) != 1) return "(ended)";
            owed_ = false;
        }
        std::string line;
        for (;;) {
            pollfd waiting{reports_, POLLIN, 0};
            if (::poll(&waiting, 1, 600000) <= 0) return "(silent)";
            char c = 0;
            if (::read(reports_, &c, 1) != 1) return "(ended)";
            if (c == '\n') break;
            line += c;
        }
        owed_ = true;
        return line;
    }

    // Lets the child go on from its last report and waits for its end:
    // its exit status, or -1 when a signal ended it.
    int finish() {
        if (owed_) {
            const char go = 1;
            (void)!::write(acks_, &go, 1);
            owed_ = false;
        }
        int status = 0;
        const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int reports_ = -1;
    int acks_ = -1;
    bool owed_ = false;
};

// Releases of a client and twelve data files of 2 MiB each (24 MiB). Each
// release changes the data files it is given to a new version; every version
// of every file has bytes of its own.
constexpr std::size_t dataFiles = 12;
constexpr std::uint64_t dataFileBytes = 2 * MiB;
constexpr std::uint64_t releaseBytes = dataFiles * dataFileBytes;

std::string dataPath(std::size_t i) {
    return "data/part-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".bin";
}

class Series {
public:
    explicit Series(const KeyPair& key) : key_(key) {}
    // The next release: the last one's files with `changed` in a new version.
    const PublishedRelease& next(const std::vector<std::size_t>& changed = {}) {
        for (const std::size_t i : changed) ++versions_[i];
        Files files{{"pellgard_gl_x64.exe", "client\n"}};
        for (std::size_t i = 0; i < dataFiles; ++i)
            files.emplace_back(dataPath(i), std::string(dataFileBytes,
                                                        static_cast<char>(16 * versions_[i] + i)));
        made_.push_back(makeRelease(key_, made_.size() + 1, std::move(files)));
        return made_.back();
    }

private:
    const KeyPair& key_;
    std::array<int, dataFiles> versions_{};
    std::deque<PublishedRelease> made_;
};

std::vector<std::string> pathsOf(const std::vector<std::size_t>& indexes) {
    std::vector<std::string> paths;
    for (const std::size_t i : indexes) paths.push_back(dataPath(i));
    std::sort(paths.begin(), paths.end());
    return paths;
}

// What the child reads and does on the mounted volume.

std::uint64_t freeBytes(const fs::path& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0) throw std::runtime_error("statvfs");
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

// Another program's file that takes the volume's free space down to at most
// `leave` bytes (0: until not one more block fits). Its blocks are allocated,
// never written.
void fill(const fs::path& file, std::uint64_t leave) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("filler");
    off_t size = ::lseek(fd, 0, SEEK_END);
    std::uint64_t chunk = MiB;
    for (;;) {
        const std::uint64_t free = freeBytes(file.parent_path());
        if (free <= leave) break;
        const std::uint64_t step = std::min(chunk, free - leave);
        if (::fallocate(fd, 0, size, static_cast<off_t>(step)) == 0) {
            size += static_cast<off_t>(step);
            continue;
        }
        if (errno != ENOSPC) {
            ::close(fd);
            throw std::runtime_error("fallocate");
        }
        if (chunk == 4096) break;
        chunk /= 2;
    }
    ::close(fd);
}

// Empty files of another program in `folder` until the volume has no inode
// left for a new file.
void fillInodes(const fs::path& folder) {
    fs::create_directory(folder);
    for (std::size_t i = 0;; ++i) {
        const int fd = ::open((folder / std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == ENOSPC) return;
            throw std::runtime_error("inode filler");
        }
        ::close(fd);
    }
}

std::string outcome(const std::function<update::Result()>& fetch) {
    try {
        return "release " + std::to_string(fetch().release);
    } catch (const update::Error& error) {
        return error.what();
    }
}

// The bytes of every file of the release, read back from its directory.
std::string intact(const fs::path& store, const PublishedRelease& release) {
    const fs::path directory =
        store / "releases" / (std::to_string(release.number) + "-" + release.digest);
    for (const auto& [path, bytes] : release.files) {
        std::error_code error;
        if (!fs::is_regular_file(directory / path, error)) return "missing " + path;
        if (readFile(directory / path) != bytes) return "changed " + path;
    }
    return "intact";
}

// The store in one line: "releases" and their numbers; then "area" and the
// files of `fetching`'s download area that hold all their listed bytes (a
// shorter prefix is a part to be continued and not named); then "wrong" and
// any other file there; then "stray" and any other name in the store's root
// (a stage, another download area).
std::string storeView(const fs::path& store, const PublishedRelease& fetching) {
    std::vector<std::uint64_t> releases;
    for (const auto& entry : fs::directory_iterator(store / "releases"))
        releases.push_back(std::stoull(entry.path().filename().string()));
    std::sort(releases.begin(), releases.end());
    std::string view = "releases";
    for (const std::uint64_t n : releases) view += " " + std::to_string(n);

    const std::string area = ".fetch-" + fetching.digest;
    std::vector<std::string> whole;
    std::vector<std::string> wrong;
    if (fs::exists(store / area / "files")) {
        for (const auto& entry : fs::recursive_directory_iterator(store / area / "files")) {
            if (entry.is_directory()) continue;
            const std::string path =
                entry.path().lexically_relative(store / area / "files").generic_string();
            const std::string held = readFile(entry.path());
            const auto listed = std::find_if(fetching.files.begin(), fetching.files.end(),
                                             [&](const auto& file) { return file.first == path; });
            if (listed != fetching.files.end() && held == listed->second)
                whole.push_back(path);
            else if (listed == fetching.files.end() || !listed->second.starts_with(held))
                wrong.push_back(path);
        }
    }
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(store)) {
        const std::string name = entry.path().filename().string();
        if (name != "releases" && name != "state-v1" && name != "updater.lock" && name != area)
            stray.push_back(name);
    }
    using Names = std::pair<const char*, std::vector<std::string>*>;
    for (const auto& [label, names] :
         std::initializer_list<Names>{{"area", &whole}, {"wrong", &wrong}, {"stray", &stray}}) {
        if (names->empty()) continue;
        std::sort(names->begin(), names->end());
        view += std::string(" ") + label;
        for (const std::string& name : *names) view += " " + name;
    }
    return view;
}

std::string join(const std::string& head, const std::vector<std::string>& names) {
    std::string line = head;
    for (const std::string& name : names) line += " " + name;
    return line;
}

class SpaceTest : public ::testing::TestWithParam<FileSystem> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
        if (GetParam().loopImage) {
            std::optional<Volume> volume;
            try {
                volume = newVolume();
            } catch (const std::exception& error) {
                GTEST_SKIP() << error.what();
            }
            Child probe(*volume, [](const Child::Report&) {});
            const std::string mounted = probe.next();
            if (mounted != "mounted") GTEST_SKIP() << mounted;
        }
    }

    // A fresh volume of this test's file system, mounted by the child.
    Volume newVolume() {
        const fs::path base = dir / ("volume-" + std::to_string(++volumes_));
        Volume made{base / "mnt", {}};
        fs::create_directories(made.mountPoint);
        if (GetParam().loopImage) {
            made.image = base / "image";
            writeFile(made.image, "");
            fs::resize_file(made.image, 64 * MiB);
            // no blocks reserved for root: the free space the store sees is
            // all that a write may take
            if (!runProgram(
                    {"mkfs.ext4", "-q", "-F", "-m", "0", "-b", "4096", made.image.string()}))
                throw std::runtime_error("mkfs.ext4 cannot make an image");
        }
        return made;
    }

    void serve(const PublishedRelease& release) { serveRelease(server, release); }
    // The release files requested since the last call, by release path.
    std::vector<std::string> downloaded() { return releaseFilesAskedSince(server, seen_); }

    // In the child.
    update::Result fetch(const fs::path& store, const FetchControls& controls = {}) {
        return update::fetchAndInstall(store, policy, source, controls);
    }
    std::string active(const fs::path& store) {
        try {
            return "active " +
                   std::to_string(update::Installer(store, policy).readActive(wallClock()).release);
        } catch (const update::Error& error) {
            return std::string("active unreadable: ") + error.what();
        }
    }

    TempDir dir;
    KeyPair key;
    Policy policy = policyFor(key);
    // Written by a child when it has filled its volume; a handler of the
    // server holds a reply until then. Closed after the server has stopped.
    struct Pipe {
        int fd[2] = {-1, -1};
        ~Pipe() {
            for (const int end : fd)
                if (end >= 0) ::close(end);
        }
    } filled;
    std::atomic<bool> heldOnce{false};
    LoopbackServer server;
    HttpSource source{server.origin() + "/rel/", true, 60000};

private:
    int volumes_ = 0;
    std::size_t seen_ = 0;
};

// The room for what an update writes is counted before its first download.
// When it is there, only the changed files are downloaded and the release
// before stays intact; when it is there only without the releases that the
// install would remove anyway, they go first; when it is not there at all,
// the update fails "disk_space" without a release file downloaded, the active
// release untouched and no stage left, and succeeds once room is made.
TEST_P(SpaceTest, RoomIsCountedBeforeTheFirstDownload) {
    struct Case {
        const char* name;
        std::size_t earlier;  // releases installed first (the second changes one file)
        std::uint64_t free;   // then left free
        std::vector<std::size_t> changed;
        bool fits;
    };
    const Case cases[] = {
        // fits
        {"one changed file in 4 MiB", 1, 4 * MiB, {3}, true},
        {"two changed files in 3 MiB and the 2 MiB only the release before holds", 2, 3 * MiB,
         {3, 4}, true},
        // does not fit
        {"three changed files in 4 MiB", 1, 4 * MiB, {3, 4, 5}, false},
        {"three changed files in 3 MiB and the 2 MiB only the release before holds", 2, 3 * MiB,
         {3, 4, 5}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Series series(key);
        std::vector<const PublishedRelease*> earlier{&series.next()};
        if (c.earlier == 2) earlier.push_back(&series.next({0}));
        const PublishedRelease& before = *earlier.back();
        const PublishedRelease& update = series.next(c.changed);
        const std::string b = std::to_string(before.number);
        const std::string u = std::to_string(update.number);

        const Volume volume = newVolume();
        const fs::path store = volume.mountPoint / "store";
        Child child(volume, [&](const Child::Report& report) {
            for (std::size_t n = 0; n < earlier.size(); ++n)
                report(outcome([&] { return fetch(store); }));
            fill(volume.mountPoint / "filler", c.free);
            report(outcome([&] { return fetch(store); }));
            report(active(store));
            report(intact(store, before));
            report(storeView(store, update));
            if (c.fits) return;
            fs::remove(volume.mountPoint / "filler");
            report(outcome([&] { return fetch(store); }));
            report(active(store));
            report(storeView(store, update));
        });
        ASSERT_EQ(child.next(), "mounted");
        for (const PublishedRelease* release : earlier) {
            serve(*release);
            EXPECT_EQ(child.next(), "release " + std::to_string(release->number));
        }
        downloaded();
        serve(update);
        if (c.fits) {
            EXPECT_EQ(child.next(), "release " + u);
            EXPECT_EQ(downloaded(), pathsOf(c.changed));
            EXPECT_EQ(child.next(), "active " + u);
            EXPECT_EQ(child.next(), "intact");
            EXPECT_EQ(child.next(), "releases " + b + " " + u);
        } else {
            EXPECT_EQ(child.next(), "disk_space");
            EXPECT_TRUE(downloaded().empty());
            EXPECT_EQ(child.next(), "active " + b);
            EXPECT_EQ(child.next(), "intact");
            // nothing but the active release is left to remove
            EXPECT_EQ(child.next(), "releases " + b);
            EXPECT_EQ(child.next(), "release " + u);
            EXPECT_EQ(downloaded(), pathsOf(c.changed));
            EXPECT_EQ(child.next(), "active " + u);
            EXPECT_EQ(child.next(), "releases " + b + " " + u);
        }
        EXPECT_EQ(child.finish(), 0);
    }
}

// Successive updates that each change one file: at any moment the store's
// file system holds one release, the two changed files of the two releases
// before it and little more (metadata). Free space is sampled at every
// progress report of each fetch and after it.
TEST_P(SpaceTest, SuccessiveUpdatesCostOnlyTheirChangedFiles) {
    // every update changes one more file; release 1 is downloaded whole
    constexpr std::size_t updates = 5;
    constexpr std::uint64_t slack = MiB / 2;
    Series series(key);
    std::vector<const PublishedRelease*> releases{&series.next()};
    for (std::size_t n = 1; n <= updates; ++n) releases.push_back(&series.next({n}));

    const Volume volume = newVolume();
    const fs::path store = volume.mountPoint / "store";
    Child child(volume, [&](const Child::Report& report) {
        // a small disk: a second whole release would not fit
        fill(volume.mountPoint / "filler", releaseBytes + 3 * dataFileBytes);
        const std::uint64_t start = freeBytes(volume.mountPoint);
        std::uint64_t peak = 0;
        const auto sample = [&] {
            const std::uint64_t now = freeBytes(volume.mountPoint);
            peak = std::max(peak, start > now ? start - now : 0);
        };
        FetchControls controls;
        controls.onProgress = [&](const FetchProgress&) { sample(); };
        for (std::size_t n = 0; n < releases.size(); ++n) {
            report(outcome([&] { return fetch(store, controls); }));
            sample();
            report("peak " + std::to_string(peak));
        }
        report(active(store));
        report(storeView(store, *releases.back()));
    });
    ASSERT_EQ(child.next(), "mounted");
    for (std::size_t n = 0; n < releases.size(); ++n) {
        SCOPED_TRACE("release " + std::to_string(n + 1));
        serve(*releases[n]);
        EXPECT_EQ(child.next(), "release " + std::to_string(n + 1));
        const std::vector<std::string> files = downloaded();
        if (n > 0) {
            EXPECT_EQ(files, pathsOf({n}));
        }
        const std::string peak = child.next();
        ASSERT_TRUE(peak.starts_with("peak ")) << peak;
        EXPECT_LE(std::stoull(peak.substr(5)), releaseBytes + 2 * dataFileBytes + slack);
    }
    EXPECT_EQ(child.next(), "active " + std::to_string(releases.size()));
    EXPECT_EQ(child.next(), "releases " + std::to_string(releases.size() - 1) + " " +
                                std::to_string(releases.size()));
    EXPECT_EQ(child.finish(), 0);
}

// Another program fills the disk while the changed files download: the
// update fails "disk_space" and loses nothing. The active release is
// untouched, no stage is left, and the files that had finished downloading
// stay in the download area, so that the next run, once there is room again,
// downloads only the rest. The last changed file is held by the server until
// the others are complete and the child has filled its volume.
TEST_P(SpaceTest, DiskFilledDuringTheDownloadKeepsTheFinishedFiles) {
    Series series(key);
    const PublishedRelease& one = series.next();
    const std::vector<std::size_t> changed{1, 2, 3};
    const PublishedRelease& two = series.next(changed);
    const std::size_t last = changed.back();
    ASSERT_EQ(::pipe2(filled.fd, O_CLOEXEC), 0);

    const Volume volume = newVolume();
    const fs::path store = volume.mountPoint / "store";
    Child child(volume, [&](const Child::Report& report) {
        report(outcome([&] { return fetch(store); }));
        bool full = false;
        FetchControls controls;
        controls.onProgress = [&](const FetchProgress& progress) {
            if (full || progress.phase != FetchPhase::Downloading ||
                progress.completedFiles + 1 != progress.totalFiles)
                return;
            fill(volume.mountPoint / "filler", 0);
            full = true;
            const char done = 1;
            (void)!::write(filled.fd[1], &done, 1);
        };
        report(outcome([&] { return fetch(store, controls); }));
        report(full ? "filled during the download" : "not filled");
        report(active(store));
        report(intact(store, one));
        report(storeView(store, two));
        fs::remove(volume.mountPoint / "filler");
        report(outcome([&] { return fetch(store); }));
        report(active(store));
        report(storeView(store, two));
    });
    ASSERT_EQ(child.next(), "mounted");
    serve(one);
    EXPECT_EQ(child.next(), "release 1");
    downloaded();
    serve(two);
    const std::string& bytes = two.files[1 + last].second;
    server.handle(fileUrl(two, dataPath(last)), [&](const Request& request) {
        if (!heldOnce.exchange(true)) {
            // a bound against a hang only: the child fills within moments
            pollfd waiting{filled.fd[0], POLLIN, 0};
            char done = 0;
            if (::poll(&waiting, 1, 60000) > 0) (void)!::read(filled.fd[0], &done, 1);
        }
        const std::size_t from = rangeStart(request.range);
        return from > 0 ? partial(bytes, from) : ok(bytes);
    });
    EXPECT_EQ(child.next(), "disk_space");
    EXPECT_EQ(downloaded(), pathsOf(changed));
    EXPECT_EQ(child.next(), "filled during the download");
    EXPECT_EQ(child.next(), "active 1");
    EXPECT_EQ(child.next(), "intact");
    EXPECT_EQ(child.next(), join("releases 1 area", pathsOf({1, 2})));
    EXPECT_EQ(child.next(), "release 2");
    EXPECT_EQ(downloaded(), pathsOf({last}));
    EXPECT_EQ(child.next(), "active 2");
    EXPECT_EQ(child.next(), "releases 1 2");
    EXPECT_EQ(child.finish(), 0);
}

// A disk that fills up as a download starts over (the server ignores the
// range asked for a part an earlier run left) fails "disk_space", as a disk
// that fills at any other moment does, and the next run, once there is
// room, installs. Another program still reads the part, so removing it
// gives no room back; the server holds its answer until the child has
// filled its volume (blocks and inodes).
TEST_P(SpaceTest, DiskFilledAsADownloadStartsOver) {
    Series series(key);
    const PublishedRelease& one = series.next();
    const PublishedRelease& two = series.next({1});
    const std::string& bytes = two.files[2].second;
    ASSERT_EQ(two.files[2].first, dataPath(1));
    ASSERT_EQ(::pipe2(filled.fd, O_CLOEXEC), 0);

    const Volume volume = newVolume();
    const fs::path store = volume.mountPoint / "store";
    const fs::path part = store / (".fetch-" + two.digest) / "files" / dataPath(1);
    Child child(volume, [&](const Child::Report& report) {
        report(outcome([&] { return fetch(store); }));
        report(outcome([&] { return fetch(store); }));
        report(fs::exists(part) ? "part kept" : "no part");
        int reader = -1;
        FetchControls controls;
        controls.onProgress = [&](const FetchProgress& progress) {
            // the transfer runs: its part's bytes are counted
            if (reader >= 0 || progress.phase != FetchPhase::Downloading ||
                progress.receivedBytes <= progress.totalBytes - bytes.size())
                return;
            reader = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
            writeFile(volume.mountPoint / "filler", "");
            fillInodes(volume.mountPoint / "inodes");
            fill(volume.mountPoint / "filler", 0);
            const char done = 1;
            (void)!::write(filled.fd[1], &done, 1);
        };
        report(outcome([&] { return fetch(store, controls); }));
        report(reader >= 0 ? "filled as it started over" : "not filled");
        report(active(store));
        report(intact(store, one));
        ::close(reader);
        fs::remove_all(volume.mountPoint / "inodes");
        fs::remove(volume.mountPoint / "filler");
        report(outcome([&] { return fetch(store); }));
        report(active(store));
        report(storeView(store, two));
    });
    ASSERT_EQ(child.next(), "mounted");
    serve(one);
    EXPECT_EQ(child.next(), "release 1");
    serve(two);
    // Cut in the middle, then missing: the fetch fails and keeps the part.
    // Then the part's range is ignored once the child has filled its volume.
    server.handle(fileUrl(two, dataPath(1)), [&](const Request& request) {
        if (request.number == 1) {
            Reply reply = kept(ok(bytes));
            reply.sendBytes = bytes.size() / 2;
            reply.end = Reply::End::Reset;
            return reply;
        }
        if (request.number == 2) return replyWith("404 Not Found", "");
        if (request.number == 3) {
            // a bound against a hang only: the child fills within moments
            pollfd waiting{filled.fd[0], POLLIN, 0};
            char done = 0;
            if (::poll(&waiting, 1, 60000) > 0) (void)!::read(filled.fd[0], &done, 1);
        }
        return ok(bytes);
    });
    EXPECT_EQ(child.next(), "http_status");
    EXPECT_EQ(child.next(), "part kept");
    EXPECT_EQ(child.next(), "disk_space");
    EXPECT_EQ(child.next(), "filled as it started over");
    EXPECT_EQ(child.next(), "active 1");
    EXPECT_EQ(child.next(), "intact");
    EXPECT_EQ(child.next(), "release 2");
    EXPECT_EQ(child.next(), "active 2");
    EXPECT_EQ(child.next(), "releases 1 2");
    EXPECT_EQ(child.finish(), 0);
}

// Room is never made from a release the update still reads. Release 3
// changes a file whose earlier bytes only release 1, kept but not active,
// holds: as a copy of that file, brought back (it cannot be given a second
// name: its access was changed, as a file system without hard links refuses
// every link), with a new file of 1 MiB beside it; or as a patch against
// it. Short of room, the update removes what the next install would remove
// anyway (a half-removed release left in "releases"), but not release 1;
// still short, it downloads that file instead and removes release 1 too;
// and only short even then does it fail "disk_space".
TEST_P(SpaceTest, RoomIsNeverMadeFromAReleaseTheUpdateReads) {
    enum class Read { Copied, Patched };
    struct Case {
        const char* name;
        Read read;
        std::uint64_t free;      // left free before the update
        std::uint64_t leftover;  // bytes of a half-removed release
        const char* outcome;
        std::vector<std::string> downloads;  // raw files
        bool patched;                        // the patch was asked for
        const char* releases;                // after the update
    };
    const Case cases[] = {
        // copied from release 1
        {"copy, room once the leftover is gone", Read::Copied, 2 * MiB, 3 * MiB, "release 3",
         {"data/new.bin"}, false, "releases 2 3"},
        {"copy, room once release 1 is gone too", Read::Copied, 2 * MiB, 0, "release 3",
         {"data/new.bin", dataPath(0)}, false, "releases 2 3"},
        {"copy, no room even without release 1", Read::Copied, MiB / 4, 0, "disk_space", {},
         false, "releases 2"},
        // patched against a file of release 1
        {"patch, room once the leftover is gone", Read::Patched, MiB, 3 * MiB, "release 3", {},
         true, "releases 2 3"},
        {"patch, room once release 1 is gone too", Read::Patched, MiB, 0, "release 3",
         {dataPath(0)}, false, "releases 2 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Series series(key);
        const PublishedRelease& one = series.next();
        const PublishedRelease& two = series.next({0});
        std::optional<PublishedRelease> made;
        if (c.read == Read::Copied) {
            Files files = one.files;
            files.emplace_back("data/new.bin", std::string(MiB, 'n'));
            made = makeRelease(key, 3, files);
        }
        const PublishedRelease& three = c.read == Read::Copied ? *made : series.next({0});
        const std::string& base = one.files[1].second;  // data 0 as release 1 holds it
        const std::string& result = three.files[1].second;
        const bool full = c.outcome == std::string("disk_space");

        const Volume volume = newVolume();
        const fs::path store = volume.mountPoint / "store";
        Child child(volume, [&](const Child::Report& report) {
            report(outcome([&] { return fetch(store); }));
            report(outcome([&] { return fetch(store); }));
            if (c.read == Read::Copied)
                fs::permissions(store / "releases" / ("1-" + one.digest) / dataPath(0),
                                fs::perms::owner_read);
            if (c.leftover > 0)
                writeFile(store / "releases/.removing-0123/part", std::string(c.leftover, 'x'));
            fill(volume.mountPoint / "filler", c.free);
            report(outcome([&] { return fetch(store); }));
            report(active(store));
            report(intact(store, full ? two : three));
            report(storeView(store, three));
        });
        ASSERT_EQ(child.next(), "mounted");
        serve(one);
        EXPECT_EQ(child.next(), "release 1");
        serve(two);
        EXPECT_EQ(child.next(), "release 2");
        downloaded();
        serve(three);
        // A frame of the whole result decodes with any base before it.
        std::string patch(ZSTD_compressBound(result.size()), '\0');
        patch.resize(ZSTD_compress(patch.data(), patch.size(), result.data(), result.size(), 3));
        const std::string patchUrl =
            "/rel/patches/" + update::fetch::formName(sha256Hex(result), sha256Hex(base));
        if (c.read == Read::Patched) {
            update::fetch::Hints hints;
            hints.files[1].patches.push_back({sha256Hex(base), base.size(), patch.size()});
            server.route(hintsUrl(three), ok(update::fetch::hintsText(hints)));
            server.route(patchUrl, ok(patch));
        }
        const std::size_t asked = server.requests().size();
        EXPECT_EQ(child.next(), c.outcome);
        const std::vector<std::string> requests = server.requests();
        EXPECT_EQ(std::count(requests.begin() + static_cast<std::ptrdiff_t>(asked), requests.end(),
                             patchUrl) > 0,
                  c.patched);
        std::vector<std::string> expected = c.downloads;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(downloaded(), expected);
        EXPECT_EQ(child.next(), full ? "active 2" : "active 3");
        EXPECT_EQ(child.next(), "intact");
        EXPECT_EQ(child.next(), c.releases);
        EXPECT_EQ(child.finish(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SpaceTest,
                         ::testing::Values(FileSystem{"ext4", true}, FileSystem{"tmpfs", false}),
                         [](const ::testing::TestParamInfo<FileSystem>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kelvaris::testing

#endif  // _WIN32
