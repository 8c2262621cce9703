// POSIX layer: the durable stage.
//
// Only files written into the stage need their data flushed: a file linked
// in from a release is already on stable storage, and its new name is made
// durable with the directory that holds it.
//
// A stage of few files is flushed file by file and directory by directory, so
// that only its own data is written out; the files are opened again for it,
// one at a time, so no more than a few descriptors are ever open. A stage of
// many files is flushed by one sync of its file system, through the stage's
// own descriptor, opened before the first write, so that the file system's
// error report covers every file; an fsync per file would force a flush of
// the device each time.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/failure.hpp"
#include "platform/posix/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::require;
using posix::SystemCalls;
using posix::systemCalls;

namespace {

constexpr std::size_t fileByFileLimit = 128;
// A file at least this large starts its write-back as soon as it is written,
// so the disk works while the next files are copied.
constexpr off_t earlyWritebackBytes = 1 << 20;

}  // namespace

struct Stage::Durability {
    std::mutex lock;
    // The files whose data this process wrote or moved in.
    std::vector<std::string> written;

    void add(std::string_view relative) {
        std::lock_guard<std::mutex> hold(lock);
        written.emplace_back(relative);
    }
};

Stage::Stage(const Directory& parent, std::string_view prefix, Code takenCode)
    : temporary_(parent, prefix, takenCode), durability_(std::make_unique<Durability>()) {}

Stage::~Stage() = default;

File Stage::create(std::string_view relative, Access access) {
    const auto [parent, name] = directory().holder(relative, Missing::Create);
    File file(parent, name, File::Mode::New, access);
    durability_->add(relative);
    return file;
}

bool Stage::link(const File& source, const Directory& from, std::string_view fromRelative,
                 std::string_view relative, Access access) {
    SystemCalls& calls = systemCalls();
    struct stat held {};
    if (calls.fstat(static_cast<int>(source.handle()), &held) != 0 ||
        (held.st_mode & 07777) != posix::fileMode(access))
        return false;
    const auto [origin, fromName] = from.holder(fromRelative, Missing::Fail);
    const auto [target, name] = directory().holder(relative, Missing::Create);
    const std::string a(fromName);
    const std::string b(name);
    const int targetFd = static_cast<int>(target.handle());
    if (calls.linkat(static_cast<int>(origin.handle()), a.c_str(), targetFd, b.c_str(), 0) != 0) {
        require(posix::failure(errno) != posix::Failure::Full, "disk_space");
        return false;
    }
    // The name may have been swapped since source was opened: the new name
    // must reach the very file held open, or it is taken back.
    struct stat linked {};
    if (calls.fstatat(targetFd, b.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
        linked.st_dev != held.st_dev || linked.st_ino != held.st_ino) {
        calls.unlinkat(targetFd, b.c_str(), 0);
        return false;
    }
    return true;
}

void Stage::finish(File file) {
    const int fd = static_cast<int>(file.handle());
    struct stat status {};
    if (systemCalls().fstat(fd, &status) == 0 && status.st_size >= earlyWritebackBytes)
        file.startWriteback();
    file.close();
}

void Stage::moveIn(const Directory& from, std::string_view fromRelative, std::string_view relative,
                   Access access) {
    File moved(from, fromRelative, File::Mode::Read);
    require(moved.linkCount() == 1, "file_open_or_lock");
    moved.setAccess(access);
    const auto [source, fromName] = from.holder(fromRelative, Missing::Fail);
    const auto [target, name] = directory().holder(relative, Missing::Create);
    source.move(fromName, target, name);
    durability_->add(relative);
}

void Stage::commit(const Directory& target, std::string_view to) {
    const Directory& stage = directory();
    if (durability_->written.size() > fileByFileLimit) {
        posix::check(systemCalls().linuxSyncfs(static_cast<int>(stage.handle())) == 0,
                     "file_flush");
    } else {
        // A file staged and then given up (a take that failed) is gone.
        for (const std::string& path : durability_->written)
            if (stage.kind(path) != Kind::Missing) File(stage, path, File::Mode::Read).flush();
        // Collected first, so the walk holds no descriptor while flushing.
        std::vector<std::string> directories;
        stage.walk([&](const std::string& path, Kind kind, std::uint64_t) {
            if (kind == Kind::Directory) directories.push_back(path);
        });
        for (const std::string& path : directories) stage.child(path, Missing::Fail).flush();
        stage.flush();
    }
    temporary_.parent().publish(temporary_.name(), target, to, Existing::Refuse);
    temporary_.keep();
}

}  // namespace kelvaris::update::platform
