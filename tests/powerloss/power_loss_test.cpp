// Power cuts on a real file system that loses what was not flushed: LazyFS, a
// FUSE file system that holds every write not flushed by fsync in its own
// memory and loses it when its process dies (names reach the disk below at
// once and in order). It kills itself right after its k-th operation; what
// the directory below it holds then is what a power cut at that moment would
// have left of the data. Like every FUSE file system its syncfs returns 0 and
// flushes nothing, so a store that trusted a volume flush there loses the
// files of a release it reported installed.
//
// Each case counts the operations of one store operation on LazyFS, then
// runs it again from the same start once for each cut in a sample of them
// (every one with KELVARIS_POWER_LOSS_CUTS=all, the power-loss target), and
// after each cut `active` on what is left must show the release from before
// or the new one, read back intact: never a damaged one. An operation that
// returned must have left the new release.
//
// Runs where /dev/fuse and fusermount3 exist; LazyFS is built from its
// source (KELVARIS_LAZYFS_SOURCE) into the build tree by build-lazyfs the
// first time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "fetch/fetch.hpp"
#include "fetch/served_release.hpp"
#include "fetch/trust_roots.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace kelvaris::testing {
namespace {

bool fullSweep() {
    const char* value = std::getenv("KELVARIS_POWER_LOSS_CUTS");
    return value && std::string(value) == "all";
}

// The LazyFS program, or why there is none here.
struct LazyFs {
    fs::path program;
    std::string skip;
    std::string failure;
};

const LazyFs& lazyFs() {
    static const LazyFs built = []() -> LazyFs {
        if (!fs::exists("/dev/fuse")) return {{}, "no /dev/fuse: no FUSE file system can be mounted here", {}};
        if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0)
            return {{}, "no fusermount3 (package fuse3)", {}};
        const fs::path build = KELVARIS_LAZYFS_BUILD;
        fs::create_directories(build);
        const fs::path output = build / "build-output";
        const std::string command = "'" KELVARIS_BUILD_LAZYFS "' '" KELVARIS_LAZYFS_SOURCE "' '" +
                                    build.string() + "' >'" + output.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return {{}, readFile(output), {}};
        if (status != 0) return {{}, {}, "LazyFS did not build:\n" + readFile(output)};
        return {build / "src/lazyfs/build/lazyfs", {}, {}};
    }();
    return built;
}

// One LazyFS mount of `below` at `mount`, killed after its cutAfter-th
// operation (0: never by itself), counting its operations into countFile
// when one is given. cut() is the power cut: LazyFS is killed if it still
// runs, and the mount taken away; the end of the object cuts too, on every
// way out of a test.
class LazyMount {
public:
    LazyMount(const fs::path& work, const fs::path& below, const fs::path& mount,
              std::size_t cutAfter, const fs::path& countFile = {})
        : mount_(mount) {
        fs::create_directories(mount);
        const fs::path config = work / "lazyfs.toml";
        std::ofstream(config) << "[faults]\nfifo_path=\"" << (work / "faults.fifo").string()
                              << "\"\n[cache]\napply_eviction=false\n[cache.simple]\n"
                                 "custom_size=\"64mb\"\nblocks_per_page=1\n[filesystem]\n"
                                 "log_all_operations=false\nlogfile=\""
                              << (work / "lazyfs.log").string() << "\"\n";
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable)
            if (!std::string_view(*variable).starts_with("LAZYFS_"))
                environment.emplace_back(*variable);
        environment.emplace_back("LAZYFS_KILL_OPS=any");
        environment.emplace_back("LAZYFS_KILL_AT=" + std::to_string(cutAfter));
        if (!countFile.empty()) environment.emplace_back("LAZYFS_COUNT_FILE=" + countFile.string());
        // The configuration is named relative to work, where LazyFS starts:
        // it takes a path holding "-o" anywhere (a temporary directory's
        // random name may) for an option, not a path.
        const std::vector<std::string> arguments = {
            lazyFs().program.string(), mount.string(), "--config-path", config.filename().string(),
            "-o", "modules=subdir", "-o", "subdir=" + below.string(), "-f"};
        const auto pointers = [](const std::vector<std::string>& texts) {
            std::vector<char*> list;
            for (const std::string& text : texts) list.push_back(const_cast<char*>(text.c_str()));
            list.push_back(nullptr);
            return list;
        };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (work / "lazyfs.out").string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
        const int spawned = posix_spawn(&pid_, arguments[0].c_str(), &actions, nullptr,
                                        pointers(arguments).data(), pointers(environment).data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("lazyfs did not start");
        // Mounted once the mount point is on a device of its own.
        struct stat parent {};
        ::stat(mount.parent_path().c_str(), &parent);
        for (int tries = 0; tries < 3000; ++tries) {
            struct stat here {};
            if (::stat(mount.c_str(), &here) == 0 && here.st_dev != parent.st_dev) return;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("lazyfs ended before mounting:\n" + readFile(log));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        cut();
        throw std::runtime_error("lazyfs did not mount:\n" + readFile(log));
    }
    ~LazyMount() { cut(); }
    LazyMount(const LazyMount&) = delete;
    LazyMount& operator=(const LazyMount&) = delete;

    void cut() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (!unmounted_) {
            unmounted_ = true;
            const std::string command = "fusermount3 -uz '" + mount_.string() + "' 2>/dev/null";
            static_cast<void>(std::system(command.c_str()));
        }
    }

private:
    fs::path mount_;
    pid_t pid_ = -1;
    bool unmounted_ = false;
};

// RootsAndUpdate: an update that first accepts two trust roots, the
// release signed by a key only the second lists.
enum class Operation { Install, Fetch, Update, RootsAndUpdate };

struct Scenario {
    const char* name;
    Operation operation;
    int files;  // data files besides the entrypoint
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

// The entrypoint and `count` data files; each release but the first
// changes all but every tenth.
Files releaseOf(int count, int release) {
    Files files{{"pellgard_gl_x64.exe", "client " + std::to_string(release) + "\n"}};
    for (int i = 0; i < count; ++i) {
        const int version = i % 10 == 0 ? 1 : release;
        files.emplace_back("data/" + std::to_string(i / 50) + "/" + std::to_string(i) + ".bin",
                           std::string(100 + i, static_cast<char>('a' + (i + version) % 26)));
    }
    return files;
}

class PowerLoss : public ServedStore, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override {
        const LazyFs& built = lazyFs();
        if (!built.failure.empty()) FAIL() << built.failure;
        if (built.program.empty()) GTEST_SKIP() << built.skip;
    }

    // The store before the operation, on the disk below, and what `active`
    // shows for it.
    void prepare(const Scenario& s) {
        const bool update = s.operation == Operation::Update || s.operation == Operation::RootsAndUpdate;
        first = makeRelease(key, 1, releaseOf(s.files, 1));
        offered = update ? makeRelease(key, 2, releaseOf(s.files, 2)) : first;
        root = pristine / "store";
        fs::create_directories(pristine);
        using update::detail::KeyUse;
        const std::uint64_t later = wallClock() + 86400;
        if (s.operation == Operation::RootsAndUpdate) {
            policy.trustRoots = Policy::TrustRoots::Followed;
            policy.trustRoot = rootText(1, 1, {{"k1", &key, KeyUse::RootAndRelease}}, later);
        }
        if (update) {
            serve(first);
            fetch();
        }
        if (s.operation == Operation::RootsAndUpdate) {
            for (const std::uint64_t version : {2, 3}) {
                const std::string text = rootText(
                    version, 1, {{"k1", &key, KeyUse::Root}, {"k3", &rootsKey, KeyUse::Release}},
                    later);
                serveRoot(server, {version, text, signaturesOf(text, {{"k1", &key}})});
            }
            offered = makeRelease(rootsKey, 2, releaseOf(s.files, 2), "k3");
        }
        if (s.operation == Operation::Install)
            for (const auto& [path, contents] : offered.files) writeFile(payload / path, contents);
        serve(offered);
        before = activeOutcome(pristine / "store", policy);
    }

    // One run from the pristine store, cut after the cutAfter-th operation
    // of LazyFS (0: after the operation returned); "" when what is left is
    // as promised.
    std::string run(const Scenario& s, std::size_t cutAfter, const fs::path& countFile = {}) {
        const fs::path work = dir / ("cut-" + std::to_string(cutAfter));
        const fs::path below = work / "below";
        fs::create_directories(below);
        fs::copy(pristine, below, fs::copy_options::recursive);
        bool returned = false;
        {
            LazyMount mount(work, below, work / "mount", cutAfter, countFile);
            root = work / "mount" / "store";
            try {
                if (s.operation == Operation::Install)
                    update::Installer(root, policy)
                        .install(offered.manifest, offered.signatureBytes(), payload, wallClock());
                else
                    fetch();
                returned = true;
            } catch (const std::exception&) {
                // the cut came first
            }
            mount.cut();
        }
        const std::string after = "release " + std::to_string(offered.number);
        const std::string shown = activeOutcome(below / "store", policy);
        std::string fault;
        if (returned && shown != after)
            fault = "the operation returned, and then active shows " + shown;
        else if (shown != before && shown != after &&
                 !(before.starts_with("REJECT") && shown == "REJECT not_installed"))
            fault = "active shows " + shown + ", neither " + before + " nor " + after;
        fs::remove_all(work);
        return fault;
    }

    KeyPair rootsKey;
    fs::path pristine = dir / "pristine";
    fs::path payload = dir / "payload";
    PublishedRelease first;
    PublishedRelease offered;
    std::string before;
};

TEST_P(PowerLoss, ActiveShowsTheOldReleaseOrTheNewOneIntact) {
    const Scenario& s = GetParam();
    prepare(s);
    // The count, in a run that also ends with a cut after the operation
    // returned: the moment a player reads "OK release=N".
    const fs::path counted = dir / "operations";
    EXPECT_EQ(run(s, 0, counted), "") << "cut after the operation returned";
    std::size_t operations = 0;
    {
        std::ifstream lines(counted);
        for (std::string line; std::getline(lines, line);) ++operations;
    }
    ASSERT_GT(operations, 0u);
    // Evenly spread cuts, and the last operations (the commit) each.
    std::set<std::size_t> cuts;
    if (fullSweep()) {
        for (std::size_t k = 1; k <= operations; ++k) cuts.insert(k);
    } else {
        constexpr std::size_t spread = 12, last = 8;
        for (std::size_t i = 0; i < spread; ++i) cuts.insert(1 + i * (operations - 1) / (spread - 1));
        for (std::size_t k = operations > last ? operations - last : 1; k <= operations; ++k)
            cuts.insert(k);
    }
    std::size_t failed = 0;
    for (const std::size_t k : cuts) {
        const std::string fault = run(s, k);
        if (!fault.empty() && ++failed <= 5)
            ADD_FAILURE() << s.name << ", cut after operation " << k << " of " << operations
                          << ": " << fault;
    }
    std::cout << s.name << ": " << operations << " operations, " << cuts.size() + 1 << " cuts, "
              << failed << " failed" << std::endl;
}

const Scenario scenarios[] = {
    // more files than a stage flushes one by one where syncfs is a flush
    {"install of 160 files", Operation::Install, 160},
    {"fetch of 160 files", Operation::Fetch, 160},
    {"update of 160 files", Operation::Update, 160},
    // a release flushed file by file everywhere
    {"fetch of 3 files", Operation::Fetch, 2},
    // two trust roots kept, each before the next is asked for, then an update
    {"root chain and an update of 3 files", Operation::RootsAndUpdate, 2},
};

INSTANTIATE_TEST_SUITE_P(, PowerLoss, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

}  // namespace
}  // namespace kelvaris::testing
