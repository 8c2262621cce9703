// The states a power cut can leave on disk while a recorded operation runs,
// under a stated model of what a file system keeps of what it was asked to
// do and was not told to flush yet. See tests/crash/README.md for the models
// and their limits.
#pragma once

#include "platform/recorder.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kelvaris::testing::crash {

using recorder::Change;
using recorder::Operation;

// The files and directories below the base directory, by node.
struct Tree {
    struct Node {
        bool directory = false;
        std::uint32_t mode = 0;
        std::string bytes;
        std::map<std::string, std::uint64_t> entries;  // a directory's
    };
    std::map<std::uint64_t, Node> nodes;

    static Tree of(const std::vector<recorder::Entry>& before);
    // Carries one operation out. A name is only added in a directory that
    // exists and only taken away where it names the node; a change to a file
    // that does not exist changes nothing.
    void apply(const Operation& operation);
    // The file or directory a Create or MakeDirectory makes, without its name.
    void made(const Operation& operation);
    // The tree below the base as text: every path, its kind, mode, bytes'
    // digest and which paths are one file. Equal trees, equal text.
    std::string fingerprint() const;
    // Makes the tree in the empty directory `where`, which stands for the
    // base: directories, files with their bytes and modes, second names as
    // hard links.
    void materialise(const std::filesystem::path& where) const;
};

// What a file system keeps after a power cut.
//   Ordered:   ext4 with data=ordered (its default): changes to names,
//              modes and sizes reach the disk whole and in the order they
//              were made (the journal), and any flush commits all of them
//              made before it; file data not flushed may reach the disk in
//              any part and in any order, with the sizes it needs.
//   PerObject: the least POSIX promises: a change is durable only once the
//              object it changes was flushed (a directory for its names, a
//              file for its data, size and mode), or the whole file system
//              was; any other change may or may not have reached the disk,
//              independently of the others.
//              A rename from one directory into another is two changes
//              here: the new name goes with the directory it moves into,
//              the old one's removal with the directory it leaves, so a
//              file can be left under both names or under neither; a
//              directory under neither, never under both.
// Either model with VolumeFlush::DoesNothing: a flush of the whole file
// system (syncfs) returns and changes nothing, as on a FUSE file system;
// only flushes of files and directories count.
enum class Model { Ordered, PerObject };
using recorder::VolumeFlush;

struct CrashState {
    std::size_t point = 0;     // recorded operations issued before the cut
    std::string kept;          // what of the unflushed ones reached the disk
    Tree tree;
};

// The distinct crash states of the recorded operations under model, at most
// `limit` (drawn evenly at random with seed when there are more). The state
// before the first operation and the one after the last are always among
// them.
std::vector<CrashState> crashStates(const std::vector<recorder::Entry>& before,
                                    const std::vector<Operation>& operations, Model model,
                                    VolumeFlush volumeFlush, std::size_t limit,
                                    std::uint64_t seed);

// One line per operation, for a failure's trace.
std::string describe(const Operation& operation);

}  // namespace kelvaris::testing::crash
