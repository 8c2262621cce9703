// POSIX layer: the durable stage.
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

#include <atomic>
#include <vector>

#include "internal.hpp"
#include "platform/posix/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::require;
using posix::systemCalls;

namespace {

constexpr std::size_t fileByFileLimit = 128;
// A file at least this large starts its write-back as soon as it is written,
// so the disk works while the next files are copied.
constexpr off_t earlyWritebackBytes = 1 << 20;

}  // namespace

struct Stage::Durability {
    std::atomic<std::size_t> files{0};
};

Stage::Stage(const Directory& parent, std::string_view prefix, Code takenCode)
    : temporary_(parent, prefix, takenCode), durability_(std::make_unique<Durability>()) {}

Stage::~Stage() = default;

File Stage::create(std::string_view relative, Access access) {
    durability_->files.fetch_add(1, std::memory_order_relaxed);
    const auto [parent, name] = directory().holder(relative, true);
    return File(parent, name, File::Mode::New, access);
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
    File(from, fromRelative, File::Mode::Read).setAccess(access);
    const auto [source, fromName] = from.holder(fromRelative, false);
    const auto [target, name] = directory().holder(relative, true);
    durability_->files.fetch_add(1, std::memory_order_relaxed);
    source.move(fromName, target, name);
}

void Stage::commit(const Directory& target, std::string_view to) {
    const Directory& stage = directory();
    if (durability_->files.load() > fileByFileLimit) {
        require(systemCalls().linuxSyncfs(static_cast<int>(stage.handle())) == 0, "file_flush");
    } else {
        // Collected first, so the walk holds no descriptor while flushing.
        std::vector<std::pair<std::string, Kind>> entries;
        stage.walk([&](const std::string& path, Kind kind, std::uint64_t) {
            entries.emplace_back(path, kind);
        });
        for (const auto& [path, kind] : entries) {
            if (kind == Kind::Regular) File(stage, path, File::Mode::Read).flush();
            if (kind == Kind::Directory) stage.child(path, false).flush();
        }
        stage.flush();
    }
    temporary_.parent().publish(temporary_.name(), target, to, false);
    temporary_.keep();
}

}  // namespace kelvaris::update::platform
