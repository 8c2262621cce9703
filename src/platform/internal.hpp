// What the platform layer's shared files (common.cpp, stage.cpp) and each
// system's folder give each other beyond platform.hpp. Nothing here names a
// system's header or call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace kelvaris::update::platform {

// A relative path split at its last '/': the levels above the entry (empty
// when the path has no '/') and the entry's own name. Both are views into the
// path. Directory::holder opens the levels; every place that needs the
// directory holding an entry goes through one of the two.
struct Leaf {
    std::string_view levels;
    std::string_view name;
};
Leaf splitLast(std::string_view relative) noexcept;

// The levels above a file's name below directory, opened without following
// links when the name has any ("file_open_or_lock" when one is missing, not a
// directory or a link); none when the file lies directly in directory, which
// is then used as it is rather than opened again.
std::optional<Directory> fileLevels(const Directory& directory, std::string_view relative);

// Whether publishing onto name in target replaces what is there: true for a
// regular file that onTarget allows to be replaced, false when the name is
// free; "filesystem_status", "reparse_point" or "publish_target_exists"
// otherwise. The rename itself may still meet a name taken after the check.
bool publishReplaces(const Directory& target, std::string_view name, Existing onTarget);

// How a system makes a Stage durable, stated once by each system's stage.cpp
// for the one Stage of stage.cpp (which is built on this interface alone).
struct StageSystem {
    // The whole volume is flushed through one call (flushVolume) in place of
    // a flush per file and directory when the stage holds more written files
    // than this and its volume is one that call is known to flush
    // (flushesVolume); 0 where no volume can be flushed so.
    std::size_t volumeFlushAbove;
    // A file that is to be read-only is created (or moved in) writable and
    // made read-only only after its flush: a read-only file cannot be opened
    // for writing again, which the flush needs.
    bool readOnlyAfterFlush;
    // finish() starts the write-back of a file at least this large, so the
    // disk works while the next files are written; 0: never.
    std::uint64_t earlyWritebackBytes;

    // How a second name is made for a file held open (the semantics of
    // Stage::link): from the held handle itself, or by its name and then
    // checked to reach the held file.
    bool (*link)(const File& source, const Directory& from, std::string_view fromRelative,
                 const Directory& stage, std::string_view relative, Access access);
    // Flushes the written file at path below stage, making it read-only when
    // asked ("file_flush"; a full volume is "disk_space").
    void (*flushFile)(const Directory& stage, const std::string& path, bool readOnly);
    // True when one flushVolume of the volume that holds directory writes
    // out every file written on it: only file systems known to do so
    // answer true. A volume whose flush may succeed having flushed nothing
    // (a FUSE file system, one of a type not known) is flushed file by
    // file. Called only when volumeFlushAbove is not 0.
    bool (*flushesVolume)(const Directory& directory);
    // Flushes the volume that holds directory ("file_flush"); called only
    // when flushesVolume answered true.
    void (*flushVolume)(const Directory& directory);
};
const StageSystem& stageSystem();

// True when the last failure this thread's platform calls mapped was another
// process holding the file for a moment (retryWhileHeld); false where no
// process can hold a file so. Each system's process.cpp.
bool lastFailureHeld() noexcept;

// Ends a Mapping's view (and section, where the system has one); nothing
// for an empty one. Each system's mapping.cpp.
void unmapView(std::uint8_t* data, std::size_t size, NativeHandle section) noexcept;

}  // namespace kelvaris::update::platform
