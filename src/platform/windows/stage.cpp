// Windows layer: the durable stage.
//
// Without administrator rights no whole volume can be flushed, so a stage is
// always flushed file by file: commit() opens every file again, one at a
// time, flushes it (FlushFileBuffers needs a handle that may write) and
// closes it, then flushes the stage's directories. A file meant to be
// read-only is created writable and made read-only only after its flush,
// since a read-only file cannot be opened for writing again. Windows refuses
// to rename a directory with open files inside, so every handle below the
// stage is closed before the rename.
#include <mutex>
#include <set>
#include <vector>

#include "internal.hpp"
#include "platform/windows/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::require;
using windows::Opened;
using windows::closeQuietly;
using windows::systemCalls;

struct Stage::Durability {
    std::mutex lock;
    // The files to make read-only once flushed.
    std::set<std::string> readOnly;
};

Stage::Stage(const Directory& parent, std::string_view prefix, Code takenCode)
    : temporary_(parent, prefix, takenCode), durability_(std::make_unique<Durability>()) {}

Stage::~Stage() = default;

File Stage::create(std::string_view relative, Access access) {
    if (access != Access::Private) {
        std::lock_guard<std::mutex> hold(durability_->lock);
        durability_->readOnly.emplace(relative);
    }
    const auto [parent, name] = directory().holder(relative, true);
    return File(parent, name, File::Mode::New, Access::Private);
}

void Stage::finish(File file) { file.close(); }

// As a created file: the file is left writable (its read-only attribute
// cleared, since the commit opens it again to flush it) and made read-only
// after its flush when access asks for that; then it is renamed in.
void Stage::moveIn(const Directory& from, std::string_view fromRelative, std::string_view relative,
                   Access access) {
    File(from, fromRelative, File::Mode::Read).setAccess(Access::Private);
    if (access != Access::Private) {
        std::lock_guard<std::mutex> hold(durability_->lock);
        durability_->readOnly.emplace(relative);
    }
    const auto [source, fromName] = from.holder(fromRelative, false);
    const auto [target, name] = directory().holder(relative, true);
    source.move(fromName, target, name);
}

namespace {

// Flushes one file of the stage and, when asked, makes it read-only.
void flushFile(const Directory& stage, const std::string& path, bool readOnly) {
    const std::size_t slash = path.rfind('/');
    const Directory parent = stage.child(slash == std::string::npos ? "" : path.substr(0, slash), false);
    const std::wstring leaf = windows::wide(slash == std::string::npos ? path : path.substr(slash + 1));
    const Opened opened = windows::openRelative(
        windows::handleOf(parent.handle()), leaf,
        FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, FILE_SHARE_READ,
        FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE);
    require(static_cast<bool>(opened), "file_flush");
    const HANDLE handle = opened.handle;
    BY_HANDLE_FILE_INFORMATION info;
    bool done = windows::attributesOf(handle, info) &&
                !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                systemCalls().flushFileBuffers(handle) != 0;
    if (done && readOnly && !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = (info.dwFileAttributes & ~FILE_ATTRIBUTE_NORMAL) |
                               FILE_ATTRIBUTE_READONLY;
        done = systemCalls().setFileInformationByHandle(handle, FileBasicInfo, &basic,
                                                        sizeof basic) != 0;
    }
    closeQuietly(handle);
    require(done, "file_flush");
}

}  // namespace

void Stage::commit(const Directory& target, std::string_view to) {
    const Directory& stage = directory();
    // Collected first, so the walk holds no handle while flushing.
    std::vector<std::pair<std::string, Kind>> entries;
    stage.walk([&](const std::string& path, Kind kind, std::uint64_t) {
        entries.emplace_back(path, kind);
    });
    for (const auto& [path, kind] : entries) {
        if (kind == Kind::Regular) flushFile(stage, path, durability_->readOnly.count(path) > 0);
        if (kind == Kind::Directory) stage.child(path, false).flush();
    }
    stage.flush();
    temporary_.parent().publish(temporary_.name(), target, to, false);
    temporary_.keep();
}

}  // namespace kelvaris::update::platform
