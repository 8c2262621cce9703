// The recorder of tests/platform/recorder.hpp on the POSIX layer's
// system-call table. Every wrapped call runs under one lock with the looks
// around it (what a name named before a rename, where a write lands), so the
// record's order is the order in which the system carried the calls out,
// whichever thread made them. Files are told apart by device and inode.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/posix/system_calls.hpp"
#include "platform/recorder.hpp"

namespace kelvaris::testing::recorder {

namespace posix = update::platform::posix;

namespace {

using Inode = std::pair<dev_t, ino_t>;

// A writable shared mapping as its flushes need it: the node of the mapped file, the file offset
// its first byte stands for, and its length. The address is the key in Record::mappings.
struct Mapped {
    std::uint64_t node;
    std::uint64_t offset;
    std::size_t size;
};

// The state behind the one live Recorder. The replacement calls capture nothing, so they reach all
// of this through the global pointer below.
struct Record {
    // Not recursive: a replacement takes it once, and the helpers it calls (nodeOf, nodeAt,
    // parentOf, add, mappedWrites) count on it being held and must not lock it again.
    std::mutex mutex;
    // The table as it stood before the replacements went in. Helpers go through it rather than
    // posix::systemCalls(), which would lead back into the recorder.
    posix::SystemCalls live{};
    std::map<Inode, std::uint64_t> nodes;
    // The last node number given out. The constructor gives 1 to the base directory and fresh()
    // increments first, so the first entry found below the base becomes 2, and 0 stays free to
    // mean no node.
    std::uint64_t next = 1;
    std::vector<Entry> before;
    std::vector<Operation> operations;
    // Counts changes that the system carried out but that could not be tied to known nodes, for
    // instance a rename whose source had never been seen. They are missing from operations, and
    // this count is the trace they leave.
    std::size_t outside = 0;
    VolumeFlush volumeFlush = VolumeFlush::Flushes;
    // Writable shared mappings, by address: their bytes are recorded as a
    // write when they are flushed or unmapped.
    std::map<void*, Mapped> mappings;
};

// Set for the lifetime of a Recorder and null otherwise; the constructor uses it to refuse a
// second one.
Record* record = nullptr;

// Empty for a file the recorder has not met, neither in the snapshot nor through a recorded
// creation. Callers use that to leave out or count what happens elsewhere on the system.
std::optional<std::uint64_t> known(const struct stat& status) {
    const auto found = record->nodes.find({status.st_dev, status.st_ino});
    if (found == record->nodes.end()) return std::nullopt;
    return found->second;
}

std::optional<std::uint64_t> nodeOf(int fd) {
    struct stat status {};
    if (record->live.fstat(fd, &status) != 0) return std::nullopt;
    return known(status);
}

// Does not follow a link at the end of path, because rename and unlink act on the name itself. An
// absent name and an unknown file both give an empty answer.
std::optional<std::uint64_t> nodeAt(int dirFd, const char* path) {
    struct stat status {};
    if (record->live.fstatat(dirFd, path, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return known(status);
}

// A node of its own for a file or directory that was just made.
std::uint64_t fresh(const struct stat& status) {
    // Assigned even if the pair is already in the map: the system may give a removed file's inode
    // number to a new file, which must not inherit the old node.
    const std::uint64_t node = ++record->next;
    record->nodes[{status.st_dev, status.st_ino}] = node;
    return node;
}

// The directory that holds path (relative to dirFd) and the entry's name.
struct Parent {
    std::uint64_t dir = 0;
    std::string name;
};
// Splits at the last slash: "data/7" gives the node of "data" below dirFd and the name "7", while
// "7" alone gives the node of dirFd itself. The answer is empty if the directory cannot be opened
// or is not a known node.
std::optional<Parent> parentOf(int dirFd, const char* path) {
    const std::string text(path);
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        // A bare name relative to the working directory has no descriptor that fstat could look
        // at.
        if (dirFd == AT_FDCWD) return std::nullopt;
        const auto dir = nodeOf(dirFd);
        if (!dir) return std::nullopt;
        return Parent{*dir, text};
    }
    // For "/name" the part before the slash is empty, and an empty path would not open the root.
    const std::string above = slash == 0 ? "/" : text.substr(0, slash);
    // O_PATH is enough for the fstat in nodeOf and needs no read permission on the directory. The
    // live openat matters: the replaced one would wait for the lock this thread already holds.
    const int fd = record->live.openat(dirFd, above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const auto dir = nodeOf(fd);
    record->live.close(fd);
    if (!dir) return std::nullopt;
    return Parent{*dir, text.substr(slash + 1)};
}

void add(Operation operation) { record->operations.push_back(std::move(operation)); }

// The bytes of every writable mapping of node, as they are now.
void mappedWrites(std::uint64_t node) {
    // Stores through a mapping pass no system call, so their bytes can only be picked up from
    // memory. Each matching mapping gives one write of its whole length at its file offset,
    // whether or not the bytes changed since the last flush.
    for (const auto& [address, mapped] : record->mappings)
        if (mapped.node == node)
            add({.change = Change::Write,
                 .node = node,
                 .offset = mapped.offset,
                 .bytes = std::string(static_cast<const char*>(address), mapped.size)});
}

// Serves both open and openat; relative picks the live call to pass on to. A creation or a
// truncation is recorded, any other successful open leaves no operation. A failed open returns at
// once, before another call could disturb errno.
int opened(int dirFd, const char* path, int flags, mode_t mode, bool relative) {
    std::lock_guard lock(record->mutex);
    struct stat status {};
    // Has to come before the open: with O_CREAT a successful open does not tell whether the file
    // was made or was there already.
    const bool existed = record->live.fstatat(dirFd, path, &status, AT_SYMLINK_NOFOLLOW) == 0;
    const int fd = relative ? record->live.openat(dirFd, path, flags, mode)
                            : record->live.open(path, flags, mode);
    if (fd < 0) return fd;
    if ((flags & O_CREAT) && !existed) {
        const auto parent = parentOf(dirFd, path);
        struct stat made {};
        if (!parent || record->live.fstat(fd, &made) != 0) {
            ++record->outside;
            return fd;
        }
        // The mode is read back from the new file, since the umask has already been applied: 0666
        // asked for under a umask of 022 is recorded as 0644.
        add({.change = Change::Create,
             .node = fresh(made),
             .dir = parent->dir,
             .name = parent->name,
             .mode = static_cast<std::uint32_t>(made.st_mode & 07777)});
    } else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
        if (const auto node = nodeOf(fd))
            add({.change = Change::Resize, .node = *node, .size = 0});
        else
            ++record->outside;
    }
    return fd;
}

// Serves renameat and renameat2, as two says; flags count for the latter alone. A failed rename
// records nothing.
int renamed(int fromDir, const char* from, int toDir, const char* to, unsigned flags,
            bool two) {
    std::lock_guard lock(record->mutex);
    // Both names are looked up before the call, because afterwards from is gone or, after an
    // exchange, names the other file, and whatever was at to may have lost its name.
    const auto moved = nodeAt(fromDir, from);
    const auto there = nodeAt(toDir, to);
    const auto source = parentOf(fromDir, from);
    const auto target = parentOf(toDir, to);
    const int answer = two ? record->live.linuxRenameat2(fromDir, from, toDir, to, flags)
                           : record->live.renameat(fromDir, from, toDir, to);
    if (answer != 0) return answer;
    if (!moved || !source || !target) {
        ++record->outside;
        return answer;
    }
    // other is the node that to named before: the one replaced, or the partner of an exchange. It
    // is 0 if no known entry was there.
    add({.change = (two && (flags & RENAME_EXCHANGE)) ? Change::Exchange : Change::Rename,
         .node = *moved,
         .dir = source->dir,
         .name = source->name,
         .toDir = target->dir,
         .toName = target->name,
         .other = there.value_or(0)});
    return answer;
}

// Walks the tree depth first and appends a directory before its contents, with paths relative to
// the base ("a", then "a/f"). It uses the plain system functions, since the constructor runs it
// before live is filled. A link, FIFO or other special file throws.
void snapshot(const std::string& path, const std::string& relative) {
    DIR* stream = ::opendir(path.c_str());
    if (!stream) throw std::runtime_error("recorder: cannot list " + path);
    // The names are gathered and the stream closed before descending, so the recursion holds no
    // more than one directory stream open at a time.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    for (const std::string& name : names) {
        const std::string full = path + "/" + name;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat status {};
        if (::lstat(full.c_str(), &status) != 0) throw std::runtime_error("recorder: " + full);
        if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
            throw std::runtime_error("recorder: neither a file nor a directory: " + full);
        Entry entry{.path = rel,
                    .directory = S_ISDIR(status.st_mode) != 0,
                    .mode = static_cast<std::uint32_t>(status.st_mode & 07777)};
        const auto seen = known(status);
        entry.node = seen ? *seen : fresh(status);
        // A second hard link to a file already met shares its node and leaves bytes empty; the
        // content is with the first entry of that node.
        if (!entry.directory && !seen) {
            const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("recorder: cannot read " + full);
            entry.bytes.resize(static_cast<std::size_t>(status.st_size));
            std::size_t done = 0;
            while (done < entry.bytes.size()) {
                const ssize_t got = ::pread(fd, entry.bytes.data() + done, entry.bytes.size() - done,
                                            static_cast<off_t>(done));
                // An error or an early end stops the loop, and the resize after it cuts the buffer
                // to what was read, so no zero padding passes for content.
                if (got <= 0) break;
                done += static_cast<std::size_t>(got);
            }
            ::close(fd);
            entry.bytes.resize(done);
        }
        record->before.push_back(std::move(entry));
        // Asks status and not entry, which has just been moved from.
        if (S_ISDIR(status.st_mode)) snapshot(full, rel);
    }
}

}  // namespace

// The order matters: the base gets its node first, then the snapshot numbers what lies below, then
// the live table is saved, and last the calls are replaced. From there on every replacement finds
// the record complete.
Recorder::Recorder(const std::filesystem::path& base, VolumeFlush volumeFlush) {
    if (record) throw std::logic_error("one Recorder at a time");
    record = new Record;
    record->volumeFlush = volumeFlush;
    struct stat status {};
    if (::lstat(base.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw std::runtime_error("recorder: no directory " + base.string());
    record->nodes[{status.st_dev, status.st_ino}] = 1;
    snapshot(base.string(), "");

    posix::SystemCalls& calls = posix::systemCalls();
    // Must precede the assignments below. calls refers to the table itself, so a later copy would
    // hold the replacements and they would call themselves.
    record->live = calls;
    calls.open = [](const char* path, int flags, mode_t mode) {
        return opened(AT_FDCWD, path, flags, mode, false);
    };
    calls.openat = [](int dirFd, const char* path, int flags, mode_t mode) {
        return opened(dirFd, path, flags, mode, true);
    };
    calls.mkdirat = [](int dirFd, const char* path, mode_t mode) {
        std::lock_guard lock(record->mutex);
        const int answer = record->live.mkdirat(dirFd, path, mode);
        if (answer != 0) return answer;
        const auto parent = parentOf(dirFd, path);
        struct stat made {};
        if (!parent || record->live.fstatat(dirFd, path, &made, AT_SYMLINK_NOFOLLOW) != 0) {
            ++record->outside;
            return answer;
        }
        add({.change = Change::MakeDirectory,
             .node = fresh(made),
             .dir = parent->dir,
             .name = parent->name,
             .mode = static_cast<std::uint32_t>(made.st_mode & 07777)});
        return answer;
    };
    calls.write = [](int fd, const void* buffer, std::size_t count) -> ssize_t {
        std::lock_guard lock(record->mutex);
        const auto node = nodeOf(fd);
        // The write moves the file position, so the offset is taken first. A descriptor without a
        // known node, such as a pipe, is written to without being recorded.
        const off_t at = node ? record->live.lseek(fd, 0, SEEK_CUR) : 0;
        const ssize_t written = record->live.write(fd, buffer, count);
        // A short write is recorded with the bytes the system accepted: 10 of 64 give a write of
        // 10, and the caller's next call gives the rest.
        if (node && written > 0 && at >= 0)
            add({.change = Change::Write,
                 .node = *node,
                 .offset = static_cast<std::uint64_t>(at),
                 .bytes = std::string(static_cast<const char*>(buffer),
                                      static_cast<std::size_t>(written))});
        return written;
    };
    calls.ftruncate = [](int fd, off_t size) {
        std::lock_guard lock(record->mutex);
        const int answer = record->live.ftruncate(fd, size);
        if (answer == 0) {
            if (const auto node = nodeOf(fd))
                add({.change = Change::Resize, .node = *node,
                     .size = static_cast<std::uint64_t>(size)});
        }
        return answer;
    };
    calls.posixFallocate = [](int fd, off_t offset, off_t size) {
        std::lock_guard lock(record->mutex);
        struct stat status {};
        const bool looked = record->live.fstat(fd, &status) == 0;
        const int answer = record->live.posixFallocate(fd, offset, size);
        const auto node = nodeOf(fd);
        // Recorded only if the file grows: 4096 bytes from offset 0 resize a file of 100 bytes to
        // 4096, but leave one of 8192 bytes as long as it was.
        if (answer == 0 && looked && node && offset + size > status.st_size)
            add({.change = Change::Resize, .node = *node,
                 .size = static_cast<std::uint64_t>(offset + size)});
        return answer;
    };
    calls.fchmod = [](int fd, mode_t mode) {
        std::lock_guard lock(record->mutex);
        const int answer = record->live.fchmod(fd, mode);
        if (answer == 0) {
            if (const auto node = nodeOf(fd))
                add({.change = Change::SetMode, .node = *node,
                     .mode = static_cast<std::uint32_t>(mode & 07777)});
        }
        return answer;
    };
    calls.linkat = [](int fromDir, const char* from, int toDir, const char* to, int flags) {
        std::lock_guard lock(record->mutex);
        // With AT_EMPTY_PATH and an empty name, the file to link is the descriptor fromDir itself,
        // so there is no name to look up.
        const auto node = (flags & AT_EMPTY_PATH) && *from == '\0' ? nodeOf(fromDir)
                                                                   : nodeAt(fromDir, from);
        const int answer = record->live.linkat(fromDir, from, toDir, to, flags);
        if (answer != 0) return answer;
        const auto target = parentOf(toDir, to);
        if (!node || !target) {
            ++record->outside;
            return answer;
        }
        add({.change = Change::Link, .node = *node, .dir = target->dir, .name = target->name});
        return answer;
    };
    calls.renameat = [](int fromDir, const char* from, int toDir, const char* to) {
        return renamed(fromDir, from, toDir, to, 0, false);
    };
    // An entry may be null where the system has no such call. It stays null then, so the code
    // under test still sees the call as absent; a wrapper would pass on to a null pointer.
    if (calls.linuxRenameat2)
        calls.linuxRenameat2 = [](int fromDir, const char* from, int toDir, const char* to,
                                  unsigned flags) {
            return renamed(fromDir, from, toDir, to, flags, true);
        };
    calls.unlinkat = [](int dirFd, const char* path, int flags) {
        std::lock_guard lock(record->mutex);
        // Looked up first, since the name is gone after the call. The node stays in the map,
        // because other hard links or open descriptors may still lead to the file.
        const auto node = nodeAt(dirFd, path);
        const auto parent = parentOf(dirFd, path);
        const int answer = record->live.unlinkat(dirFd, path, flags);
        if (answer != 0) return answer;
        if (!node || !parent) {
            ++record->outside;
            return answer;
        }
        add({.change = (flags & AT_REMOVEDIR) ? Change::RemoveDirectory : Change::Remove,
             .node = *node,
             .dir = parent->dir,
             .name = parent->name});
        return answer;
    };
    calls.fsync = [](int fd) {
        std::lock_guard lock(record->mutex);
        struct stat status {};
        const auto node = record->live.fstat(fd, &status) == 0 ? known(status) : std::nullopt;
        // Comes before the flush in the record, so that whoever replays the operations finds the
        // mapped bytes among those the flush covers.
        if (node) mappedWrites(*node);
        const int answer = record->live.fsync(fd);
        if (answer == 0 && node)
            add({.change = S_ISDIR(status.st_mode) ? Change::FlushDirectory : Change::FlushFile,
                 .node = *node});
        return answer;
    };
    if (calls.linuxSyncfs)
        calls.linuxSyncfs = [](int fd) {
            std::lock_guard lock(record->mutex);
            for (const auto& [address, mapped] : record->mappings) mappedWrites(mapped.node);
            const int answer = record->live.linuxSyncfs(fd);
            // Carries no node: it stands for everything written to the volume so far.
            if (answer == 0) add({.change = Change::FlushAll});
            return answer;
        };
    if (calls.linuxFstatfs)
        calls.linuxFstatfs = [](int fd, struct statfs* status) {
            const int answer = record->live.linuxFstatfs(fd, status);
            // Replaces the real type of the volume, so the test chooses whether the code sees a
            // file system whose syncfs counts or one where files are flushed singly, wherever the
            // temporary directory lies.
            if (answer == 0)
                status->f_type = record->volumeFlush == VolumeFlush::Flushes ? EXT4_SUPER_MAGIC
                                                                             : FUSE_SUPER_MAGIC;
            return answer;
        };
    if (calls.linuxFiclone)
        calls.linuxFiclone = [](int targetFd, int sourceFd) {
            std::lock_guard lock(record->mutex);
            const int answer = record->live.linuxFiclone(targetFd, sourceFd);
            const auto node = nodeOf(targetFd);
            if (answer != 0 || !node) return answer;
            struct stat status {};
            record->live.fstat(sourceFd, &status);
            std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
            const ssize_t got = record->live.pread(sourceFd, bytes.data(), bytes.size(), 0);
            bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            // A clone passes no bytes through write, so it is recorded as what it amounts to: the
            // target emptied, then the source's content written from the start. pread leaves the
            // source's file position alone.
            add({.change = Change::Resize, .node = *node, .size = 0});
            add({.change = Change::Write, .node = *node, .bytes = std::move(bytes)});
            return answer;
        };
    calls.mmap = [](void* address, std::size_t size, int protection, int flags, int fd,
                    off_t offset) {
        std::lock_guard lock(record->mutex);
        void* mapped = record->live.mmap(address, size, protection, flags, fd, offset);
        // Private mappings never reach the file and read-only ones change nothing, so neither is
        // kept. An anonymous mapping has no descriptor to look up and drops out at nodeOf.
        if (mapped != MAP_FAILED && (protection & PROT_WRITE) && (flags & MAP_SHARED)) {
            if (const auto node = nodeOf(fd))
                record->mappings[mapped] = {*node, static_cast<std::uint64_t>(offset), size};
        }
        return mapped;
    };
    calls.munmap = [](void* address, std::size_t size) {
        std::lock_guard lock(record->mutex);
        // Found by its start address. The bytes are copied before the live munmap, after which
        // reading them would fault.
        if (const auto found = record->mappings.find(address); found != record->mappings.end()) {
            const Mapped mapped = found->second;
            add({.change = Change::Write,
                 .node = mapped.node,
                 .offset = mapped.offset,
                 .bytes = std::string(static_cast<const char*>(address), mapped.size)});
            record->mappings.erase(found);
        }
        return record->live.munmap(address, size);
    };
}

Recorder::~Recorder() {
    // The calls are restored before the record goes, since each replacement dereferences it. No
    // other thread may still be inside a replaced call at this point.
    posix::resetSystemCalls();
    delete record;
    record = nullptr;
}

// Needs no lock: the list is filled in the constructor and not changed afterwards. The reference
// is valid as long as the Recorder lives.
const std::vector<Entry>& Recorder::before() const { return record->before; }

// Returns a copy taken under the lock, so a test may look at it while other threads go on adding
// operations.
std::vector<Operation> Recorder::operations() const {
    std::lock_guard lock(record->mutex);
    return record->operations;
}

std::size_t Recorder::outside() const {
    std::lock_guard lock(record->mutex);
    return record->outside;
}

}  // namespace kelvaris::testing::recorder
