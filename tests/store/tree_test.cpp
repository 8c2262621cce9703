// Copying and checking single files, tree inventory, and the stage: what it
// holds, its commit, and its removal.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <regex>

#ifndef _WIN32
#include "platform/posix/system_calls.hpp"
#endif
#include "store_fixture.hpp"
#include "verification/release.hpp"

namespace kelvaris::testing {
namespace {
using update::platform::Existing;
using update::platform::Missing;

namespace detail = update::detail;
namespace platform = update::platform;
#ifndef _WIN32
namespace posix = update::platform::posix;
#endif
using detail::Sizes;
using detail::Tree;
using platform::Access;
using platform::Directory;
using platform::File;

// Runs the same file through copyOrCheck twice per case, first with no target and then with one.
// Both calls have to give the same verdict, so a plain check and a copy cannot drift apart.
TEST(CopyOrCheck, SizeDigestAndTarget) {
    // The cases vary around 65536 bytes: "longer" has 65537 and "shorter" 65535, so the size gives
    // them away. "changed byte" keeps 65536, so only the digest can tell it from the listed file.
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
        const Directory at = Directory::open(dir.path(), Missing::Fail);
        const std::string digest = sha256Hex(listed);
        // The entry describes the listed bytes in every case, whatever is on disk. Its path "x"
        // matches no file here: the bytes come from the opened File, and only size and digest
        // decide.
        const update::Entry e{"x", listed.size(), digest};
        // The check and the copy get a handle each, so the copy does not depend on where the check
        // stopped reading.
        File checked(at, "from", File::Mode::Read);
        File from(at, "from", File::Mode::Read);
        File to(at, "to", File::Mode::New, Access::Public);
        if (c.code) {
            EXPECT_CODE(detail::copyOrCheck(checked, e, nullptr), c.code);
            // The target may already hold bytes when the failure shows, so a refused copy can
            // leave a partial file behind. Only the upper bound is fixed, since how much was
            // written depends on the case.
            EXPECT_CODE(detail::copyOrCheck(from, e, &to), c.code);
            // nothing past the listed size reaches the copy
            EXPECT_LE(fs::file_size(dir / "to"), listed.size());
            continue;
        }
        EXPECT_NO_THROW(detail::copyOrCheck(checked, e, nullptr));
        detail::copyOrCheck(from, e, &to);
        to.close();  // Windows reads no file held open without sharing
        EXPECT_EQ(readFile(dir / "to"), listed);
    }
}

// A listed size of 0 is a valid entry: the digest of no bytes still has to match, and the copy
// must exist with length 0.
TEST(CopyOrCheck, EmptyFile) {
    TempDir dir;
    writeFile(dir / "empty", "");
    const Directory at = Directory::open(dir.path(), Missing::Fail);
    File from(at, "empty", File::Mode::Read);
    File to(at, "copy", File::Mode::New);
    EXPECT_NO_THROW(detail::copyOrCheck(from, {"e", 0, sha256Hex("")}, &to));
    EXPECT_EQ(fs::file_size(dir / "copy"), 0u);
}

#ifndef _WIN32  // links, /dev/shm and the POSIX layer's call table
// A listed file is opened level by level below the tree, never through a link.
TEST(OpenListed, RefusesLinksAndMissingLevels) {
    TempDir dir;
    writeFile(dir / "outside/data", "o");
    writeFile(dir / "tree/data", "d");
    writeFile(dir / "tree/sub/deeper/data", "d");
    // This link points at a good file inside the tree, so a refusal can only be due to it being a
    // link, not to where it leads.
    fs::create_symlink(dir / "tree/data", dir / "tree/link");
    // The target holds a file "data" too. If the link were followed, "up/data" would open without
    // an error and yield "o".
    fs::create_directory_symlink(dir / "outside", dir / "tree/up");
    struct Case {
        const char* path;
        const char* code;  // nullptr: opens
    };
    // The code depends on which level fails: a link as the last name is not a regular file, a link
    // as a directory on the way is a reparse point, and a regular file on the way, as in
    // "data/data", is not a directory.
    const Case cases[] = {
        {"data", nullptr},
        {"sub/deeper/data", nullptr},
        {"link", "not_regular_file"},
        {"up/data", "reparse_point"},
        {"gone/data", "directory_missing"},
        {"data/data", "not_directory"},
    };
    const Directory tree = Directory::open(dir / "tree", Missing::Fail);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.code) {
            EXPECT_CODE(detail::openListed(tree, c.path), c.code);
        } else {
            File file = detail::openListed(tree, c.path);
            // The content "d" shows that the file came from the tree; the one outside holds "o".
            EXPECT_EQ(platform::readSmall(file, 10), "d");
        }
    }
}

// Each case takes the default files of release 1, makes one change to the payload on disk and
// walks the result against the signed manifest, which the change does not touch. The code expected
// is that of the walk alone.
TEST(TreeInventory, ExactlyTheListedFiles) {
    using Change = std::function<void(const fs::path& tree)>;
    struct Case {
        const char* name;
        Tree tree;
        Change change;
        const char* code;  // nullptr: accepted
        // Rows that leave this out run without size comparison, so a size mismatch fails only
        // where a row names Sizes::Checked.
        Sizes sizes = Sizes::Unchecked;
    };
    // Turns the 6 bytes "tag=1\n" into 7 under the same name. The same change is used twice below:
    // accepted without the size check, refused as file_size with it.
    const Change longer = [](const fs::path& t) {
        writeFile(t / "config.ini", readFile(t / "config.ini") + "x");
    };
    const Case cases[] = {
        {"as listed", Tree::Payload, [](const fs::path&) {}, nullptr},
        {"as listed, sizes too", Tree::Payload, [](const fs::path&) {}, nullptr, Sizes::Checked},
        {"extra empty directories", Tree::Payload,
         [](const fs::path& t) { fs::create_directories(t / "data/empty/deeper"); }, nullptr},
        {"installed with metadata", Tree::Installed,
         [](const fs::path& t) {
             // One letter is no real manifest or signature. The walk accepts it because it asks
             // only that both names are present in an installed tree; their contents are not
             // verified here.
             writeFile(t / ".release.manifest", "m");
             writeFile(t / ".release.signature", "s");
         },
         nullptr},
        // extra, missing and differently cased files
        {"extra file", Tree::Payload, [](const fs::path& t) { writeFile(t / "extra", ""); },
         "unexpected_file"},
        {"extra file deep down", Tree::Payload, [](const fs::path& t) { writeFile(t / "data/maps/x", ""); },
         "unexpected_file"},
        {"metadata in a payload", Tree::Payload,
         [](const fs::path& t) { writeFile(t / ".release.manifest", ""); }, "unexpected_file"},
        {"missing file", Tree::Payload, [](const fs::path& t) { fs::remove(t / "data/maps/one.bin"); },
         "missing_file"},
        {"installed without signature", Tree::Installed,
         [](const fs::path& t) { writeFile(t / ".release.manifest", "m"); }, "missing_file"},
        {"case differs", Tree::Payload,
         [](const fs::path& t) { fs::rename(t / "config.ini", t / "Config.ini"); },
         "unexpected_file"},
        {"directory in place of a file", Tree::Payload,
         [](const fs::path& t) {
             // An empty directory is no offence in itself, as the case with extra empty
             // directories shows. What fails is that the listed config.ini has no regular file any
             // more, hence missing_file and not unexpected_file.
             fs::remove(t / "config.ini");
             fs::create_directory(t / "config.ini");
         },
         "missing_file"},
        // links anywhere, even pointing inside the tree; a FIFO
        {"link to a file inside", Tree::Payload,
         [](const fs::path& t) { fs::create_symlink(t / "config.ini", t / "data/alias"); },
         "reparse_point"},
        {"listed file is a link", Tree::Payload,
         [](const fs::path& t) {
             // The real bytes move to data/real, which is not listed, so the tree has an
             // unexpected file as well as a link. The case requires the link to be the one
             // reported.
             fs::rename(t / "config.ini", t / "data/real");
             fs::create_symlink(t / "data/real", t / "config.ini");
         },
         "reparse_point"},
        {"directory link deep down", Tree::Payload,
         [](const fs::path& t) { fs::create_directory_symlink(t / "data", t / "data/maps/up"); },
         "reparse_point"},
        {"FIFO", Tree::Payload, [](const fs::path& t) { ::mkfifo((t / "data/pipe").c_str(), 0600); },
         "not_regular_file"},
        // sizes as the walk sees them, only when asked; the metadata have none listed
        {"longer file, sizes not asked", Tree::Payload, longer, nullptr},
        {"longer file", Tree::Payload, longer, "file_size", Sizes::Checked},
        {"emptied file deep down", Tree::Payload,
         [](const fs::path& t) { writeFile(t / "data/maps/one.bin", ""); }, "file_size", Sizes::Checked},
        {"installed, sizes too", Tree::Installed,
         [](const fs::path& t) {
             writeFile(t / ".release.manifest", "m");
             writeFile(t / ".release.signature", "s");
         },
         nullptr, Sizes::Checked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case, so that no change to a payload carries over into the next row.
        StoreFixture bench;
        Signed s = bench.release(1);
        update::Manifest m =
            update::verifyManifest(s.bytes(), s.signature, bench.policy, bench.now);
        // Comes after the manifest was verified and before the walk, so the manifest still lists
        // the unchanged files.
        c.change(s.payload);
        const Directory payload = Directory::open(s.payload, Missing::Fail);
        if (c.code)
            EXPECT_CODE(detail::treeInventory(payload, m, c.tree, c.sizes), c.code);
        else
            EXPECT_NO_THROW(detail::treeInventory(payload, m, c.tree, c.sizes));
    }
}

// The payload is reached from the root down without following a link.
TEST(TreeInventory, PayloadMustBeARealDirectory) {
    // The cases share one store in which nothing was ever installed, so any trace a refused
    // install leaves would show in the checks after it.
    StoreFixture bench;
    Signed s = bench.release(1);
    // The link leads to a complete, correctly signed payload. Were it followed, the install would
    // succeed, so only the link itself can cause the refusal.
    fs::create_directory_symlink(s.payload, bench.dir / "linked");
    struct Case {
        fs::path payload;
        const char* code;
    };
    // The second path has the link in the middle: its last part is a real directory, so testing
    // only the final name would miss it.
    const Case cases[] = {
        {bench.dir / "linked", "reparse_point"},
        {bench.dir / "linked/data", "reparse_point"},
        {bench.dir / "missing", "directory_missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_CODE(bench.installer().install(s.bytes(), s.signature, c.payload, bench.now),
                    c.code);
        EXPECT_FALSE(fs::exists(bench.root / "state-v1"));
        // Holds as well when the refused install never created the root, since leftovers() answers
        // an empty list for a missing one.
        EXPECT_TRUE(bench.leftovers().empty());
    }
}

// A temporary directory in memory when the system has one: removing 131072
// directories from a journalling disk takes far longer than making them.
class MemoryDir {
public:
    MemoryDir() {
        std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
        std::string pattern = base + "/kelvaris-test-XXXXXX";
        // mkdtemp replaces the six X in place, so it needs the string's own writable buffer. On
        // failure the constructor throws before path_ is set, and the destructor does not run.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    ~MemoryDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // directory under the other.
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
    // The file and "fill" already count as two entries, so 131072 - 2 = 131070 directories bring
    // the tree to exactly the limit. Each mkdir is asserted because a single one missing would
    // shift the count and make the limit check below meaningless.
    for (std::size_t i = 0; i < detail::maxTreeEntries - 2; ++i)
        ASSERT_EQ(::mkdir((fill / std::to_string(i)).c_str(), 0700), 0);
    EXPECT_NO_THROW(detail::treeInventory(Directory::open(dir.path(), Missing::Fail), m, Tree::Payload));
    // Entry 131073, the first one over the limit.
    ASSERT_EQ(::mkdir((fill / "one-more").c_str(), 0700), 0);
    EXPECT_CODE(detail::treeInventory(Directory::open(dir.path(), Missing::Fail), m, Tree::Payload), "tree_limit");
}

#endif  // _WIN32

// A stage holds only new files, and its commit never replaces anything.
TEST(Stage, NewFilesOnlyAndOneCommit) {
    TempDir dir;
    const Directory root = Directory::open(dir / "store", Missing::Create);
    const Directory releases = root.child("releases", Missing::Create);
    // The target is deliberately empty: a plain POSIX rename silently replaces an empty directory,
    // so this is the case in which a commit could overwrite a name without any error.
    fs::create_directories(dir / "store/releases/taken");
    // Declared outside the block because the name is needed after the stage has been destroyed.
    std::string name;
    {
        platform::Stage stage(root, ".stage-", "stage_exists");
        name = stage.name();
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.stage-[0-9a-f]{32})"))) << name;
        // Nothing else makes "a" and "a/b", so create has to make the missing parents itself.
        File file = stage.create("a/b/c", Access::Public);
        file.write("abc");
        stage.finish(std::move(file));
        // Asking for a finished file again must fail rather than reopen or truncate it.
        EXPECT_CODE(stage.create("a/b/c", Access::Public), "file_open_or_lock");
        stage.finish(stage.create("run", Access::Program));
        // A refused commit does not use up the stage: the same stage is committed as "done" two
        // steps later.
        EXPECT_CODE(stage.commit(releases, "taken"), "publish_target_exists");
        EXPECT_TRUE(fs::is_empty(dir / "store/releases/taken"));
        stage.commit(releases, "done");
    }
    // Looked at after the destructor has run: the stage's name is gone, while the committed
    // release is still there, so the destructor must not remove what was published.
    EXPECT_FALSE(fs::exists(dir / "store" / name));
    EXPECT_EQ(readFile(dir / "store/releases/done/a/b/c"), "abc");
#ifndef _WIN32
    // Compared exactly, so not even the owner keeps a write bit; Access::Program differs from
    // Access::Public only in the execute bits.
    EXPECT_EQ(fs::status(dir / "store/releases/done/a/b/c").permissions(), fs::perms(0444));
    EXPECT_EQ(fs::status(dir / "store/releases/done/run").permissions(), fs::perms(0555));
#else
    EXPECT_TRUE(readOnly(dir / "store/releases/done/a/b/c"));
    EXPECT_TRUE(readOnly(dir / "store/releases/done/run"));
#endif
}

#ifndef _WIN32  // links and the POSIX layer's call table

// A stage that is not committed is removed when it ends: its own directory
// only, and never through a link planted in it or in its place.
TEST(Stage, RemovedUnlessCommittedNeverThroughALink) {
    using Tamper = std::function<std::vector<fs::path>(const fs::path& stage, const fs::path& outside)>;
    const Tamper nothing = [](const fs::path&, const fs::path&) { return std::vector<fs::path>{}; };
    struct Case {
        const char* name;
        const char* root;  // the store root's spelling below the test directory
        // changes the stage from outside before it ends; answers what must survive
        Tamper tamper;
        bool stays;  // something is left at the stage's name
    };
    const Case cases[] = {
        {"untouched", "store", nothing, false},
        {"root with a trailing separator", "store/", nothing, false},
        {"link to an outside directory deep inside", "store",
         [](const fs::path& stage, const fs::path& outside) {
             // The file beside the link must survive too. A stage with a link in it is left whole,
             // so the removal may not delete files as it goes and stop only when it meets the
             // link.
             fs::create_directory_symlink(outside, stage / "data/maps/sub");
             return std::vector<fs::path>{stage / "data/maps/one.bin"};
         },
         true},
        {"link to an outside file", "store",
         [](const fs::path& stage, const fs::path& outside) {
             fs::create_symlink(outside / "precious", stage / "client.exe");
             return std::vector<fs::path>{stage / "client.exe", stage / "data/maps/one.bin"};
         },
         true},
        {"stage replaced by a link", "store",
         [](const fs::path& stage, const fs::path& outside) {
             // The stage's name now leads to the outside directory while the real stage lives on
             // as "moved". The removal must neither go through the link nor follow the stage to
             // its new name; what stays at the old name is the link.
             fs::rename(stage, stage.parent_path() / "moved");
             fs::create_directory_symlink(outside, stage);
             return std::vector<fs::path>{stage.parent_path() / "moved/data/maps/one.bin"};
         },
         true},
        {"stage removed from outside", "store",
         [](const fs::path& stage, const fs::path&) {
             // The destructor finds nothing left to remove and has to accept that quietly.
             fs::remove_all(stage);
             return std::vector<fs::path>{};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path outside = dir / "outside";
        writeFile(outside / "precious", "keep");
        // what only looks like a stage is never touched
        const std::vector<fs::path> bystanders{dir / "store/.stage-foreign/data/file",
                                               dir / "store/.fetch-1/file",
                                               dir / "store/sub/.stage-1/file"};
        // These writes also create "store", which the open with Missing::Fail below needs to find.
        for (const fs::path& path : bystanders) writeFile(path, "x");
        fs::path at;
        std::vector<fs::path> survivors;
        {
            platform::Stage stage(Directory::open(dir / c.root, Missing::Fail), ".stage-", "stage_exists");
            // Spelled with plain "store" even when the case opens "store/", so the checks do not
            // depend on the spelling under test.
            at = dir / "store" / stage.name();
            File file = stage.create("data/maps/one.bin", Access::Public);
            file.write("staged");
            stage.finish(std::move(file));
            survivors = c.tamper(at, outside);
        }  // the destructor reports nothing
        // symlink_status looks at the name itself and not at a link's target, and a missing name
        // yields false instead of an exception.
        EXPECT_EQ(fs::exists(fs::symlink_status(at)), c.stays);
        for (const fs::path& survivor : survivors)
            EXPECT_TRUE(fs::exists(fs::symlink_status(survivor))) << survivor;
        for (const fs::path& path : bystanders) EXPECT_EQ(readFile(path), "x") << path;
        EXPECT_EQ(readFile(outside / "precious"), "keep");
        // Counting the entries also catches anything written into the outside directory through a
        // link, which reading "precious" alone would not show.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 1);
    }
}

// A failed install removes its stage, unless a link was planted in it
// meanwhile: then the stage stays and nothing is removed through the link.
TEST(Install, FailedStageIsRemovedButNeverThroughALink) {
    // The write hook below has no captures, so it can reach these only through static storage.
    // They outlive each round of the loop and are therefore set anew at its start.
    static fs::path outside;
    static std::atomic<bool> plant, failed;
    for (bool planting : {false, true}) {
        SCOPED_TRACE(planting ? "link planted" : "no link");
        StoreFixture bench;
        outside = bench.dir / "outside";
        writeFile(outside / "precious", "keep");
        Signed one = bench.release(1), two = bench.release(2);
        bench.install(one);
        const std::string state = bench.state();
        plant = planting;
        failed = false;
        // the write of the staged "config.ini" plants the link, then fails
        posix::systemCalls().write = [](int fd, const void* buffer, std::size_t count) -> ssize_t {
            const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
            // The path behind the descriptor tells which file is being written, and the parent's
            // name limits the match to the top of a stage. The exchange stands last so that it
            // runs only for a matching write: the first such write fails, and later ones go
            // through.
            if (path.filename() == "config.ini" &&
                path.parent_path().filename().string().starts_with(".stage-") &&
                !failed.exchange(true)) {
                if (plant) fs::create_directory_symlink(outside, path.parent_path() / "planted");
                // Sets errno and then returns -1, as a real write does on a full disk; the store
                // reports this as "disk_space".
                return errno = ENOSPC, -1;
            }
            return ::write(fd, buffer, count);
        };
        EXPECT_CODE(bench.install(two, bench.now + 5), "disk_space");
        // The replaced call would otherwise stay in force for the checks below and for later tests
        // in the same process.
        posix::resetSystemCalls();
        // Confirms that the hook caused the error and not a disk that was really full.
        EXPECT_TRUE(failed);
        // With the link planted, the one name left is the stage itself. Without it, zero also
        // rules out a leftover ".state-" file, as leftovers() counts both prefixes.
        EXPECT_EQ(bench.leftovers().size(), planting ? 1u : 0u);
        EXPECT_EQ(readFile(outside / "precious"), "keep");
        EXPECT_EQ(bench.state(), state);
        EXPECT_EQ(bench.readActive().release, 1u);
    }
}
#endif  // _WIN32
}  // namespace
}  // namespace kelvaris::testing
