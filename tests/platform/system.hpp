// What the shared platform tests need from the system beyond the interface
// under test, in neutral terms: links made by the system, the read-only state
// of a file, the test client program. Each system's side is in
// tests/platform/posix/system.cpp or tests/platform/windows/system.cpp.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace kelvaris::testing {

namespace platform = update::platform;

#ifdef _WIN32
inline constexpr bool windowsSystem = true;
#else
inline constexpr bool windowsSystem = false;
#endif

// The POSIX answer or the Windows one, for the few rows of a shared table
// where the two layers answer differently by design (docs/WINDOWS.md).
template <typename T>
constexpr T bySystem(T posix, T windows) {
    return windowsSystem ? windows : posix;
}

// A symbolic link at `link` to `target` (relative to the link's folder, or
// absolute); false when the system makes none here (Wine's
// CreateSymbolicLinkW claims success and makes none; Windows needs developer
// mode or the privilege).
bool makeLink(const fs::path& link, const fs::path& target, bool directory);
// A second name for a file; false when the volume makes none (FAT).
bool makeHardLink(const fs::path& link, const fs::path& target);
// The folder of this test program.
fs::path programFolder();
// Whether the volume of the file can share blocks between files, where the
// system tells beforehand (Windows: FILE_SUPPORTS_BLOCK_REFCOUNTING); POSIX
// file systems answer only by trying.
std::optional<bool> volumeSharesBlocks(const platform::File& file);

inline constexpr const char* noLinks =
    "this system makes no symbolic links here (Wine's CreateSymbolicLinkW makes none; on "
    "Windows it needs developer mode or the privilege): see docs/WINDOWS.md";
inline constexpr const char* noHardLinks =
    "this system makes no hard links here (a volume without them, such as FAT)";

// True when this system makes hard links in dir (a probe of its own).
inline bool hardLinksIn(const fs::path& dir) {
    writeFile(dir / "link-probe", "p");
    const bool made = makeHardLink(dir / "link-probe-2", dir / "link-probe");
    std::error_code ignored;
    fs::remove(dir / "link-probe-2", ignored);
    fs::remove(dir / "link-probe", ignored);
    return made;
}

// True when nobody may write the file: no write permission on POSIX, the
// read-only attribute on Windows (Public and Program files).
inline bool readOnlyFile(const fs::path& path) {
    const fs::file_status status = fs::status(plainPath(path));
    if (!fs::exists(status)) throw std::runtime_error("readOnlyFile: no such file");
    return (status.permissions() & fs::perms::owner_write) == fs::perms::none;
}

// Puts the test client at `path`: a program that, started in a directory,
// writes how it was started to "command-line" there (POSIX: its argument
// count, $0 and its open descriptors; Windows: its command line) and exits
// with the code in "exit-code" there, or ends abnormally when that holds
// abnormalEnding.
void placeClient(const fs::path& path);
// POSIX: the client kills itself with SIGKILL; Windows: it exits with
// 0xFFFFFFFF.
extern const char* const abnormalEnding;
// The arguments the client placed by placeClient was started with, after its
// own name, as it read them from "command-line" in `folder` (POSIX: one a
// line; Windows: its command line split as the C runtime splits it).
std::vector<std::string> clientArguments(const fs::path& folder);
// Holds the file at path open from a thread of its own, as a virus scanner
// does for a moment, until release() (or the end of the object): on Windows
// sharing nothing, so that a rename or a writing open of it fails with a
// sharing violation meanwhile; on POSIX merely open (nothing fails).
class ScannerHold {
public:
    explicit ScannerHold(const fs::path& path);
    ~ScannerHold();
    ScannerHold(const ScannerHold&) = delete;
    ScannerHold& operator=(const ScannerHold&) = delete;
    void release();

private:
    std::intptr_t handle_;
};

// Directory links, for the tests that check they are never followed:
//   target/keep ("keep"), target/real/
//   dirlink -> target
//   tree/a ("a"), tree/out -> ../target              a link in a tree
//   deep/a/b/c ("c"), deep/a/b/out -> ../../../target  a link deep down
// Made in a folder of the test's own where the system makes links. Wine makes
// none, but shows a POSIX link to a directory as a reparse point: there the
// links the build machine made beside this program are used
// (link-fixture/, see tests/CMakeLists.txt); nothing changes them unless the
// layer is wrong.
struct LinkFixture {
    TempDir own;        // a folder of the test's own, for anything it writes
    fs::path root;      // where the links are
    std::string none;   // why there are no links; empty when there are

    LinkFixture() {
        root = own / "links";
        writeFile(root / "target/keep", "keep");
        fs::create_directories(root / "target/real");
        writeFile(root / "tree/a", "a");
        writeFile(root / "deep/a/b/c", "c");
        if (makeLink(root / "dirlink", "target", true) &&
            makeLink(root / "tree/out", "../target", true) &&
            makeLink(root / "deep/a/b/out", "../../../target", true))
            return;
        const fs::path prepared = programFolder() / "link-fixture";
        if (platform::probe(prepared / "deep/a/b/out") == platform::Kind::Link) {
            root = prepared;
            return;
        }
        none = std::string(noLinks) + ", and there are no prepared links beside this program";
    }
    // The fixture as it was made, whatever a test did to it.
    void expectUnchanged() const {
        EXPECT_EQ(readFile(root / "target/keep"), "keep");
        EXPECT_EQ(readFile(root / "tree/a"), "a");
        EXPECT_EQ(readFile(root / "deep/a/b/c"), "c");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(plainPath(root / "target")))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"keep", "real"}));
        EXPECT_EQ(platform::probe(root / "dirlink"), platform::Kind::Link);
    }
};

}  // namespace kelvaris::testing
