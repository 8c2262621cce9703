// Records every change the platform layer makes to the files below one
// directory, and every flush, in the order the system was asked for them,
// with what is needed to replay them: the layer's system-call table is
// wrapped while a Recorder lives (tests/platform/posix/recorder.cpp on
// posix::SystemCalls).
//
// Files and directories are named by node: a number that stands for one file
// or directory for the whole recording (the base directory is node 1), so
// that a write reaches the same file whatever it is called by then, and a
// second name of a file is that file. A number is never reused, even where
// the system reuses an inode number.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvaris::testing::recorder {

enum class Change {
    // names (metadata)
    Create,           // a new empty file `node` as `name` in directory `dir`
    MakeDirectory,    // a new empty directory `node` as `name` in `dir`
    Link,             // file `node` gets a second name, `name` in `dir`
    Rename,           // `node`, `name` in `dir`, becomes `toName` in `toDir`,
                      // replacing `other` there (0: nothing was there)
    Exchange,         // `node` (`name` in `dir`) and `other` (`toName` in
                      // `toDir`) swap names
    Remove,           // the name `name` of file `node` in `dir` is removed
    RemoveDirectory,  // the empty directory `node`, `name` in `dir`, is removed
    SetMode,          // `node`'s permission bits become `mode`
    Resize,           // file `node` is cut or extended to `size`
    // data
    Write,  // `bytes` are written into file `node` at `offset`
    // flushes
    FlushFile,       // file `node`, its data and its own metadata
    FlushDirectory,  // directory `node`, its entries
    FlushAll,        // everything on the file system
};

struct Operation {
    Change change = Change::Write;
    std::uint64_t node = 0;
    std::uint64_t dir = 0;
    std::string name;
    std::uint64_t toDir = 0;
    std::string toName;
    std::uint64_t other = 0;
    std::uint64_t offset = 0;  // Write
    std::uint64_t size = 0;    // Resize
    std::uint32_t mode = 0;    // Create, MakeDirectory, SetMode
    std::string bytes;         // Write
};

// What was below the base directory when recording began.
struct Entry {
    std::string path;  // '/'-separated, relative to the base
    std::uint64_t node = 0;
    bool directory = false;
    std::uint32_t mode = 0;
    std::string bytes;  // a file's
};

// The file system a recording stands for, as the platform layer sees it
// while recording: one whose volume flush (syncfs) writes out every file
// (ext4, the models' own), or one where it returns success and writes
// nothing (a FUSE file system). The layer is told the matching file-system
// type whatever holds the base, so that it takes the path it would take
// there; the models then judge the recording on the same file system.
enum class VolumeFlush { Flushes, DoesNothing };

class Recorder {
public:
    // Takes the picture of base (no links may be below it), then records
    // until it ends. One Recorder at a time.
    explicit Recorder(const std::filesystem::path& base,
                      VolumeFlush volumeFlush = VolumeFlush::Flushes);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    const std::vector<Entry>& before() const;
    // What was recorded so far.
    std::vector<Operation> operations() const;
    // Changes made to files or directories that were not below the base:
    // a store operation makes none.
    std::size_t outside() const;
};

}  // namespace kelvaris::testing::recorder
