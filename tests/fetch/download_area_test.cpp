// The fetch's directory chains and its staging directory, on real
// directories: what gets created, what is refused, and that removing a stage
// never reaches through a link.
#include "fetch/receiving.hpp"
#include "fetch/fetch.hpp"
#ifdef _WIN32
#include "platform/windows/system_calls.hpp"
#else
#include "platform/posix/system_calls.hpp"
#endif
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>

namespace kelvaris::testing {
namespace {
using update::platform::Existing;
using update::platform::Missing;

using update::fetch::fetchCodes;
constexpr const char* stagePrefix = update::detail::downloadAreaPrefix;
using update::platform::Directory;
using update::platform::TemporaryDirectory;

TemporaryDirectory stageIn(const fs::path& root) {
    return TemporaryDirectory(Directory::open(root, Missing::Create, fetchCodes), stagePrefix,
                              "fetch_stage_exists");
}

// The store root, opened from "/" down, and a release file's directories,
// below the held staging directory: both made when missing, both refusing a
// link at any level, with the fetch's codes.
TEST(FetchDirectories, VerifiesAndCreatesTheWholeChain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup;
        std::string argument;  // below the test directory
        const char* code;      // nullptr: the chain exists afterwards
        fs::path mustNotExist;
        bool rootOnly = false;  // dot components: only a root is spelled with them
    };
    const Case cases[] = {
        {"missing chain is created", [](const fs::path&) {}, "a/b/c", nullptr, {}},
        {"existing chain is accepted", [](const fs::path& d) { fs::create_directories(d / "a/b"); },
         "a/b", nullptr, {}},
        {"dot components are resolved first", [](const fs::path&) {}, "x/./y/../z/", nullptr,
         "x/y", true},
        {"file in place of a directory", [](const fs::path& d) { writeFile(d / "a", "f"); }, "a/b",
         "fetch_directory", {}},
#ifndef _WIN32  // Wine makes no links; platform_tests refuse the build's prepared ones
        {"link to a directory in the chain",
         [](const fs::path& d) {
             fs::create_directories(d / "elsewhere");
             fs::create_directory_symlink(d / "elsewhere", d / "a");
         },
         "a/b", "fetch_reparse", "elsewhere/b"},
        {"dangling link in the chain",
         [](const fs::path& d) { fs::create_directory_symlink(d / "gone", d / "a"); }, "a/b",
         "fetch_reparse", "gone"},
#endif
    };
    using Walk = std::function<void(const fs::path& dir, const std::string& argument)>;
    const std::pair<const char*, Walk> walks[] = {
        {"from the root",
         [](const fs::path& dir, const std::string& argument) {
             Directory::open(dir / argument, Missing::Create, fetchCodes);
         }},
        {"below a held directory",
         [](const fs::path& dir, const std::string& argument) {
             Directory::open(dir, Missing::Fail, fetchCodes).child(argument, Missing::Create, fetchCodes);
         }},
    };
    for (std::size_t w = 0; w < std::size(walks); ++w) {
        const auto& [walkName, walk] = walks[w];
        for (const Case& row : cases) {
            if (row.rootOnly && w != 0) continue;
            SCOPED_TRACE(std::string(walkName) + ": " + row.name);
            TempDir dir;
            row.setup(dir.path());
            if (row.code) {
                EXPECT_CODE(walk(dir.path(), row.argument), row.code);
            } else {
                walk(dir.path(), row.argument);
                EXPECT_TRUE(fs::is_directory((dir / row.argument).lexically_normal()));
            }
            if (!row.mustNotExist.empty()) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(dir / row.mustNotExist)));
            }
        }
    }
}

TEST(FetchDirectories, RefusesPathsWithoutAPlainLocalForm) {
    for (const char* path : {"", "//server/share"}) {
        SCOPED_TRACE(path);
        EXPECT_CODE(Directory::open(path, Missing::Create, fetchCodes), "local_windows_path");
    }
}

TEST(FetchStage, LivesDirectlyInTheNormalisedRootAndTakesItsContentsAlong) {
    TempDir dir;
    fs::path first, second;
    {
        TemporaryDirectory stage = stageIn(dir / "store/./sub/../root/");
        TemporaryDirectory other = stageIn(dir / "store/root");
        first = stage.directory().path();
        second = other.directory().path();
        EXPECT_EQ(first, dir / "store/root" / stage.name());
        EXPECT_TRUE(std::regex_match(stage.name(), std::regex(R"(\.fetch-[0-9a-f]{32})")));
        EXPECT_NE(first, second);
        EXPECT_TRUE(fs::is_directory(first));
#ifndef _WIN32  // on Windows a directory takes its parent's access
        EXPECT_EQ(fs::status(first).permissions(), fs::perms(0700));
#endif
        writeFile(first / "data/deep/file.bin", "bytes");
        writeFile(first / "top", "");
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_FALSE(fs::exists(dir / "store/sub"));
    EXPECT_TRUE(fs::is_directory(dir / "store/root"));
}

TEST(FetchStage, RemovalNeverReachesThroughALink) {
    struct Case {
        const char* name;
        // Changes the stage from outside before it is removed; answers what
        // must still exist afterwards.
        std::function<std::vector<fs::path>(const fs::path& stage, const fs::path& outside)> tamper;
        bool gone;  // what remove() answers
    };
    const Case cases[] = {
        {"untouched",
         [](const fs::path& stage, const fs::path& outside) {
             writeFile(stage / "data/keep.bin", "staged");
             return std::vector<fs::path>{outside / "precious"};
         },
         true},
#ifndef _WIN32  // Wine makes no links; platform_tests refuse the build's prepared ones
        {"link to an outside directory planted deep inside",
         [](const fs::path& stage, const fs::path& outside) {
             writeFile(stage / "data/keep.bin", "staged");
             fs::create_directory_symlink(outside, stage / "data/sub");
             return std::vector<fs::path>{stage / "data/keep.bin", outside / "precious"};
         },
         false},
        {"link to an outside file",
         [](const fs::path& stage, const fs::path& outside) {
             fs::create_symlink(outside / "precious", stage / "client.exe");
             return std::vector<fs::path>{stage / "client.exe", outside / "precious"};
         },
         false},
        {"stage replaced by a link",
         [](const fs::path& stage, const fs::path& outside) {
             fs::remove(stage);
             fs::create_directory_symlink(outside, stage);
             return std::vector<fs::path>{stage, outside / "precious"};
         },
         false},
#endif
        {"stage removed from outside",
         [](const fs::path& stage, const fs::path& outside) {
             fs::remove(stage);
             return std::vector<fs::path>{outside / "precious"};
         },
         true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path outside = dir / "outside";
        writeFile(outside / "precious", "keep me");
        std::vector<fs::path> survivors;
        fs::path at;
        {
            TemporaryDirectory stage = stageIn(dir / "root");
            at = stage.directory().path();
            survivors = row.tamper(at, outside);
            EXPECT_EQ(stage.remove(), row.gone);
        }  // the destructor tries again and reports nothing
        EXPECT_EQ(fs::exists(fs::symlink_status(at)), !row.gone);
        for (const fs::path& survivor : survivors)
            EXPECT_TRUE(fs::exists(fs::symlink_status(survivor))) << survivor;
        EXPECT_EQ(readFile(outside / "precious"), "keep me");
    }
}

// Another process makes every name the fetch draws for its stage just before
// the fetch does, while this lives.
class NamesTakenFirst {
public:
#ifdef _WIN32
    NamesTakenFirst() {
        namespace windows = update::platform::windows;
        live_ = windows::systemCalls();
        windows::systemCalls().ntCreateFile =
            [](PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
               PIO_STATUS_BLOCK status, PLARGE_INTEGER allocation, ULONG fileAttributes,
               ULONG share, ULONG disposition, ULONG options, PVOID extended,
               ULONG extendedLength) -> NTSTATUS {
            const NTSTATUS made =
                live_.ntCreateFile(handle, access, attributes, status, allocation, fileAttributes,
                                   share, disposition, options, extended, extendedLength);
            const UNICODE_STRING& text = *attributes->ObjectName;
            const std::wstring_view name(text.Buffer, text.Length / sizeof(wchar_t));
            if (made < 0 || disposition != FILE_CREATE || !name.starts_with(L".fetch-"))
                return made;
            live_.closeHandle(*handle);
            *handle = nullptr;
            return static_cast<NTSTATUS>(0xC0000035L);  // STATUS_OBJECT_NAME_COLLISION
        };
    }
    ~NamesTakenFirst() { update::platform::windows::resetSystemCalls(); }

private:
    static inline update::platform::windows::SystemCalls live_{};
#else
    NamesTakenFirst() {
        update::platform::posix::systemCalls().mkdirat = [](int dirFd, const char* name,
                                                            mode_t mode) {
            if (std::string_view(name).starts_with(".fetch-")) {
                ::mkdirat(dirFd, name, mode);
                return errno = EEXIST, -1;
            }
            return ::mkdirat(dirFd, name, mode);
        };
    }
    ~NamesTakenFirst() { update::platform::posix::resetSystemCalls(); }
#endif

public:
    NamesTakenFirst(const NamesTakenFirst&) = delete;
    NamesTakenFirst& operator=(const NamesTakenFirst&) = delete;
};

// Another process takes the drawn name first: the fetch says so and leaves
// that directory alone.
TEST(FetchStage, NameTakenMeanwhile) {
    TempDir dir;
    {
        const NamesTakenFirst taken;
        EXPECT_CODE(stageIn(dir / "root"), "fetch_stage_exists");
    }
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir / "root")) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(fs::is_directory(left[0]));
}

#ifndef _WIN32  // Wine makes no links; platform_tests refuse the build's prepared ones
TEST(FetchStage, ALinkedRootCreatesNothing) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "root");
    EXPECT_CODE(stageIn(dir / "root/store"), "fetch_reparse");
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}
#endif  // _WIN32

}  // namespace
}  // namespace kelvaris::testing
