// Copying and checking single files, tree inventory and stage removal.
#include <sys/stat.h>

#include "store_fixture.hpp"

namespace kelvaris::testing {
namespace {

namespace detail = update::detail;

TEST(CopyOrCheck, SizeDigestAndTarget) {
    const std::string listed(65536, 'p');
    struct Case {
        const char* name;
        std::string onDisk;
        const char* code;  // nullptr: copied
    };
    const Case cases[] = {
        {"exact", listed, nullptr},
        // one byte more, arriving in a second piece; one byte less; one changed
        {"longer", listed + "p", "file_size"},
        {"shorter", listed.substr(1), "file_size"},
        {"changed byte", "q" + listed.substr(1), "file_hash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "from", c.onDisk);
        update::Entry e{"x", listed.size(), sha256Hex(listed)};
        if (c.code) {
            EXPECT_CODE(detail::copyOrCheck(dir / "from", e, std::nullopt), c.code);
            EXPECT_CODE(detail::copyOrCheck(dir / "from", e, dir / "to/x"), c.code);
            continue;
        }
        detail::copyOrCheck(dir / "from", e, std::nullopt);
        detail::copyOrCheck(dir / "from", e, dir / "to/deeper/x", 0755);
        EXPECT_EQ(readFile(dir / "to/deeper/x"), listed);
        EXPECT_EQ(fs::status(dir / "to/deeper/x").permissions(), fs::perms(0755));
    }
}

TEST(CopyOrCheck, EmptyFilesAndRefusedOpens) {
    TempDir dir;
    writeFile(dir / "empty", "");
    writeFile(dir / "data", "d");
    writeFile(dir / "taken", "keep");
    fs::create_symlink(dir / "data", dir / "link");
    update::Entry empty{"e", 0, sha256Hex("")};
    update::Entry data{"d", 1, sha256Hex("d")};
    EXPECT_NO_THROW(detail::copyOrCheck(dir / "empty", empty, dir / "copy"));
    EXPECT_EQ(fs::file_size(dir / "copy"), 0u);
    // an existing target is never overwritten
    EXPECT_CODE(detail::copyOrCheck(dir / "data", data, dir / "taken"), "file_open_or_lock");
    EXPECT_EQ(readFile(dir / "taken"), "keep");
    EXPECT_CODE(detail::copyOrCheck(dir / "link", data, std::nullopt), "not_regular_file");
    EXPECT_CODE(detail::copyOrCheck(dir / "gone/data", data, std::nullopt), "directory_missing");
}

TEST(TreeInventory, ExactlyTheListedFiles) {
    using Change = std::function<void(const fs::path& tree)>;
    struct Case {
        const char* name;
        bool installed;
        Change change;
        const char* code;  // nullptr: accepted
    };
    const Case cases[] = {
        {"as listed", false, [](const fs::path&) {}, nullptr},
        {"extra empty directories", false,
         [](const fs::path& t) { fs::create_directories(t / "data/empty/deeper"); }, nullptr},
        {"installed with metadata", true,
         [](const fs::path& t) {
             writeFile(t / ".release.manifest", "m");
             writeFile(t / ".release.signature", "s");
         },
         nullptr},
        // extra, missing and differently cased files
        {"extra file", false, [](const fs::path& t) { writeFile(t / "extra", ""); },
         "unexpected_file"},
        {"extra file deep down", false, [](const fs::path& t) { writeFile(t / "data/maps/x", ""); },
         "unexpected_file"},
        {"metadata in a payload", false,
         [](const fs::path& t) { writeFile(t / ".release.manifest", ""); }, "unexpected_file"},
        {"missing file", false, [](const fs::path& t) { fs::remove(t / "data/maps/one.bin"); },
         "missing_file"},
        {"installed without signature", true,
         [](const fs::path& t) { writeFile(t / ".release.manifest", "m"); }, "missing_file"},
        {"case differs", false,
         [](const fs::path& t) { fs::rename(t / "config.ini", t / "Config.ini"); },
         "unexpected_file"},
        {"directory in place of a file", false,
         [](const fs::path& t) {
             fs::remove(t / "config.ini");
             fs::create_directory(t / "config.ini");
         },
         "missing_file"},
        // links anywhere, even pointing inside the tree; a FIFO
        {"link to a file inside", false,
         [](const fs::path& t) { fs::create_symlink(t / "config.ini", t / "data/alias"); },
         "reparse_point"},
        {"listed file is a link", false,
         [](const fs::path& t) {
             fs::rename(t / "config.ini", t / "data/real");
             fs::create_symlink(t / "data/real", t / "config.ini");
         },
         "reparse_point"},
        {"directory link deep down", false,
         [](const fs::path& t) { fs::create_directory_symlink(t / "data", t / "data/maps/up"); },
         "reparse_point"},
        {"FIFO", false, [](const fs::path& t) { ::mkfifo((t / "data/pipe").c_str(), 0600); },
         "not_regular_file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture bench;
        Signed s = bench.release(1);
        update::Manifest m =
            update::verifyManifest(s.bytes(), s.signature, bench.policy, bench.now);
        c.change(s.payload);
        if (c.code)
            EXPECT_CODE(detail::treeInventory(s.payload, m, c.installed), c.code);
        else
            EXPECT_NO_THROW(detail::treeInventory(s.payload, m, c.installed));
    }
}

TEST(TreeInventory, RootMustBeARealDirectory) {
    StoreFixture bench;
    Signed s = bench.release(1);
    update::Manifest m = update::verifyManifest(s.bytes(), s.signature, bench.policy, bench.now);
    fs::create_directory_symlink(s.payload, bench.dir / "linked");
    EXPECT_CODE(detail::treeInventory(bench.dir / "linked", m, false), "reparse_point");
    EXPECT_CODE(detail::treeInventory(bench.dir / "missing", m, false), "directory_missing");
}

// A temporary directory in memory when the system has one: removing 131072
// directories from a journalling disk takes far longer than making them.
class MemoryDir {
public:
    MemoryDir() {
        std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
        std::string pattern = base + "/kelvaris-test-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~MemoryDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    MemoryDir(const MemoryDir&) = delete;
    MemoryDir& operator=(const MemoryDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// 131072 entries pass, the 131073rd fails; empty directories are the only
// entries that are neither matched nor refused.
TEST(TreeInventory, EntryLimit) {
    KeyPair key;
    Policy policy = policyFor(key);
    ManifestText text;
    text.add("pellgard_gl_x64.exe", "x");
    const std::string manifest = text.text();
    update::Manifest m = update::verifyManifest(manifest, key.sign(manifest), policy, text.now);
    MemoryDir dir;
    writeFile(dir.path() / "pellgard_gl_x64.exe", "x");
    // one file and the directory "fill"
    const fs::path fill = dir.path() / "fill";
    fs::create_directory(fill);
    for (std::size_t i = 0; i < detail::maxTreeEntries - 2; ++i)
        ASSERT_EQ(::mkdir((fill / std::to_string(i)).c_str(), 0700), 0);
    EXPECT_NO_THROW(detail::treeInventory(dir.path(), m, false));
    ASSERT_EQ(::mkdir((fill / "one-more").c_str(), 0700), 0);
    EXPECT_CODE(detail::treeInventory(dir.path(), m, false), "tree_limit");
}

TEST(CleanupStage, RemovesOnlyASafeStage) {
    struct Case {
        const char* name;
        const char* root;   // relative to the temporary directory
        const char* stage;  // relative to the temporary directory
        const char* link;   // a link to "outside" planted inside the stage, if set
        bool removed;
    };
    const Case cases[] = {
        {"stage in the root", "store", "store/.stage-1", nullptr, true},
        {"root with a trailing separator", "store/", "store/.stage-1", nullptr, true},
        // anything but a link-free ".stage-" directly inside the root stays
        {"nested deeper", "store", "store/sub/.stage-1", nullptr, false},
        {"outside the root", "store", "other/.stage-1", nullptr, false},
        {"other name", "store", "store/.fetch-1", nullptr, false},
        {"link inside", "store", "store/.stage-1", ".stage-1/data/link", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "outside/precious", "keep");
        fs::path stage = dir / c.stage;
        writeFile(stage / "data/file", "x");
        if (c.link) fs::create_directory_symlink(dir / "outside", stage.parent_path() / c.link);
        detail::cleanupStage(dir / c.root, stage);
        EXPECT_EQ(fs::exists(stage), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(readFile(stage / "data/file"), "x");
        }
        EXPECT_EQ(readFile(dir / "outside/precious"), "keep");
    }
}

TEST(CleanupStage, MissingOrLinkedStage) {
    TempDir dir;
    fs::create_directories(dir / "store");
    writeFile(dir / "outside/precious", "keep");
    EXPECT_NO_THROW(detail::cleanupStage(dir / "store", dir / "store/.stage-gone"));
    EXPECT_NO_THROW(detail::cleanupStage(dir / "store", ""));
    fs::create_directory_symlink(dir / "outside", dir / "store/.stage-link");
    detail::cleanupStage(dir / "store", dir / "store/.stage-link");
    EXPECT_TRUE(fs::is_symlink(dir / "store/.stage-link"));
    EXPECT_EQ(readFile(dir / "outside/precious"), "keep");
}

}  // namespace
}  // namespace kelvaris::testing
