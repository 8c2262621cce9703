// Windows layer: the durable stage.
//
// Without administrator rights no whole volume can be flushed, so a stage is
// always flushed file by file: commit() opens every file written into the
// stage again, one at a time, flushes it (FlushFileBuffers needs a handle that
// may write) and closes it, then flushes the stage's directories. A file
// meant to be read-only is created writable and made read-only only after its
// flush, since a read-only file cannot be opened for writing again. A file
// linked in is already on stable storage (and may be read-only): it is not
// opened again; its new name is made durable with the directory that holds
// it. Windows refuses to rename a directory with open files inside, so every
// handle below the stage is closed before the rename.
#include <map>
#include <mutex>
#include <vector>

#include "base/failure.hpp"
#include "platform/windows/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::require;
using windows::Opened;
using windows::closeQuietly;
using windows::systemCalls;

struct Stage::Durability {
    std::mutex lock;
    // The files whose data this process wrote or moved in, each with whether
    // it is to be made read-only once flushed.
    std::map<std::string, bool> written;

    void add(std::string_view relative, Access access) {
        std::lock_guard<std::mutex> hold(lock);
        written.insert_or_assign(std::string(relative), access != Access::Private);
    }
};

Stage::Stage(const Directory& parent, std::string_view prefix, Code takenCode)
    : temporary_(parent, prefix, takenCode), durability_(std::make_unique<Durability>()) {}

Stage::~Stage() = default;

File Stage::create(std::string_view relative, Access access) {
    const auto [parent, name] = directory().holder(relative, Missing::Create);
    File file(parent, name, File::Mode::New, Access::Private);
    durability_->add(relative, access);
    return file;
}

void Stage::finish(File file) { file.close(); }

// The new name is made from the held handle itself (FILE_LINK_INFORMATION
// relative to the stage directory's handle), so it reaches the very file
// `source` holds open whatever its old name names meanwhile; `from` and
// `fromRelative` are not needed here. Public and Program are both the
// read-only attribute on Windows, so a file is linked when its attribute is
// the one `access` gives. Every refusal of the volume (FAT and exFAT make no
// links, another volume, too many names, access) answers false, the stage's
// new directories kept for the copy that follows; a full volume is
// "disk_space".
bool Stage::link(const File& source, const Directory&, std::string_view, std::string_view relative,
                 Access access) {
    const HANDLE held = windows::handleOf(source.handle());
    BY_HANDLE_FILE_INFORMATION info;
    if (!windows::attributesOf(held, info) ||
        ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) != (access != Access::Private))
        return false;
    // Another volume cannot hold the name: answered before anything is made.
    BY_HANDLE_FILE_INFORMATION stage;
    if (!windows::attributesOf(windows::handleOf(directory().handle()), stage) ||
        stage.dwVolumeSerialNumber != info.dwVolumeSerialNumber)
        return false;
    const auto [parent, name] = directory().holder(relative, Missing::Create);
    const DWORD error =
        windows::linkInto(held, windows::handleOf(parent.handle()), windows::wide(name));
    if (error == ERROR_SUCCESS) return true;
    require(windows::failure(error) != windows::Failure::Full, "disk_space");
    return false;
}

// As a created file: the file is left writable (its read-only attribute
// cleared, since the commit opens it again to flush it) and made read-only
// after its flush when access asks for that; then it is renamed in. The
// attribute belongs to the file, not to a name, so a file with another name
// is refused before anything changes.
void Stage::moveIn(const Directory& from, std::string_view fromRelative, std::string_view relative,
                   Access access) {
    {
        File moved(from, fromRelative, File::Mode::Read);
        require(moved.linkCount() == 1, "file_open_or_lock");
        moved.setAccess(Access::Private);
    }
    const auto [source, fromName] = from.holder(fromRelative, Missing::Fail);
    const auto [target, name] = directory().holder(relative, Missing::Create);
    source.move(fromName, target, name);
    durability_->add(relative, access);
}

namespace {

// Flushes one file of the stage and, when asked, makes it read-only. A full
// volume is "disk_space".
void flushFile(const Directory& stage, const std::string& path, bool readOnly) {
    const std::size_t slash = path.rfind('/');
    const Directory parent = stage.child(slash == std::string::npos ? "" : path.substr(0, slash), Missing::Fail);
    const std::wstring leaf = windows::wide(slash == std::string::npos ? path : path.substr(slash + 1));
    const Opened opened = windows::openRelative(
        windows::handleOf(parent.handle()), leaf,
        FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, FILE_SHARE_READ,
        FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE);
    if (!opened) windows::failWritten(opened.error(), "file_flush");
    const HANDLE handle = opened.handle;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD error = ERROR_SUCCESS;
    bool done = windows::attributesOf(handle, info) &&
                !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (done && !systemCalls().flushFileBuffers(handle)) {
        error = ::GetLastError();
        done = false;
    }
    if (done && readOnly && !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = (info.dwFileAttributes & ~FILE_ATTRIBUTE_NORMAL) |
                               FILE_ATTRIBUTE_READONLY;
        done = systemCalls().setFileInformationByHandle(handle, FileBasicInfo, &basic,
                                                        sizeof basic) != 0;
    }
    closeQuietly(handle);
    if (!done) windows::failWritten(error, "file_flush");
}

}  // namespace

void Stage::commit(const Directory& target, std::string_view to) {
    const Directory& stage = directory();
    std::map<std::string, bool> written;
    {
        std::lock_guard<std::mutex> hold(durability_->lock);
        written = durability_->written;
    }
    // A file staged and then given up (a take that failed) is gone.
    for (const auto& [path, readOnly] : written)
        if (stage.kind(path) != Kind::Missing) flushFile(stage, path, readOnly);
    // Collected first, so the walk holds no handle while flushing.
    std::vector<std::string> directories;
    stage.walk([&](const std::string& path, Kind kind, std::uint64_t) {
        if (kind == Kind::Directory) directories.push_back(path);
    });
    for (const std::string& path : directories) stage.child(path, Missing::Fail).flush();
    stage.flush();
    temporary_.parent().publish(temporary_.name(), target, to, Existing::Refuse);
    temporary_.keep();
}

}  // namespace kelvaris::update::platform
