// Windows layer: directories held open and everything done relative to them.
//
// Every level is opened with NtCreateFile relative to the handle of the level
// above (OBJECT_ATTRIBUTES.RootDirectory) and with FILE_OPEN_REPARSE_POINT, so
// a junction or symbolic link is opened as itself and refused instead of
// being followed, also one swapped in after the level was looked at.
// Renames and removals act on handles of the entries, opened the same way.
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/failure.hpp"
#include "platform/internal.hpp"
#include "platform/windows/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::fail;
using detail::require;
using windows::Failure;
using windows::Held;
using windows::Opened;
using windows::closeQuietly;
using windows::openRelative;
using windows::shareAll;
using windows::systemCalls;

namespace {

constexpr ULONG directoryOptions = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;

HANDLE handleOf(const Directory& directory) { return windows::handleOf(directory.handle()); }

// The same directory once more (a handle of its own, for a fresh listing).
Opened reopen(HANDLE directory, ACCESS_MASK access = windows::directoryAccess) {
    return openRelative(directory, L"", access, 0, shareAll, FILE_OPEN, directoryOptions);
}

// Makes name directly in directory; false when the name exists. Directories
// take the access of their parent (the user's profile is private to the
// user), so `access` is not applied here. A full volume is "disk_space".
bool makeAt(HANDLE directory, const fs::path& shown, const std::wstring& name) {
    const Opened made = openRelative(directory, name, windows::directoryAccess,
                                     FILE_ATTRIBUTE_NORMAL, shareAll, FILE_CREATE,
                                     directoryOptions);
    if (!made) {
        const Failure why = windows::failure(made.error());
        if (why == Failure::Exists) return false;
        require(why != Failure::Full, "disk_space");
        windows::raise("mkdir", shown / name, made.error());
    }
    closeQuietly(made.handle);
    return true;
}

// Opens name directly in directory as a directory, refusing a reparse point;
// with create, a missing name is made in the same call (FILE_OPEN_IF, so a
// directory made meanwhile by someone else is judged like one that was
// there). Failures are the codes of the walk; a level that cannot be made
// on a full volume is "disk_space".
HANDLE openLevel(HANDLE directory, const std::wstring& name, Missing missing,
                 const Directory::Codes& codes) {
    const Opened opened =
        openRelative(directory, name, windows::directoryAccess, FILE_ATTRIBUTE_NORMAL, shareAll,
                     missing == Missing::Create ? FILE_OPEN_IF : FILE_OPEN, directoryOptions);
    require(opened || missing != Missing::Create || windows::failure(opened.error()) != Failure::Full,
            "disk_space");
    if (opened) {
        Held held(opened.handle);
        BY_HANDLE_FILE_INFORMATION info;
        require(windows::attributesOf(held.handle, info), codes.status);
        require(!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT), codes.link);
        require(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, codes.notDirectory);
        // The name is asked too: Wine opens the target of a Linux link even
        // with FILE_OPEN_REPARSE_POINT.
        const Kind named = windows::kindAt(directory, name);
        require(named != Kind::Link && named != Kind::Missing, codes.link);
        require(named != Kind::Unknown, codes.status);
        return held.release();
    }
    const Kind kind = windows::kindAt(directory, name);
    if (kind == Kind::Missing) {
        require(missing == Missing::Create, codes.missing);
        fail(codes.link);  // it vanished while it was being made
    }
    require(kind != Kind::Unknown, codes.status);
    require(kind != Kind::Link, codes.link);
    require(kind == Kind::Directory, codes.notDirectory);
    fail(codes.status);  // a real directory that would not open
}

// One entry of a directory listing.
struct Listed {
    std::wstring name;
    DWORD attributes = 0;
    std::uint64_t size = 0;
};

// The entries of the directory open at `directory` (through a handle of its
// own, so the listing starts at the beginning). False, with the error, when
// the directory cannot be read.
bool listing(HANDLE directory, std::vector<Listed>& out, DWORD& error) {
    const Opened own = reopen(directory);
    if (!own) {
        error = own.error();
        return false;
    }
    Held held(own.handle);
    alignas(8) static thread_local unsigned char buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!systemCalls().getFileInformationByHandleEx(held.handle, kind, buffer,
                                                        sizeof buffer)) {
            error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES) return true;
            return false;
        }
        kind = FileIdBothDirectoryInfo;
        std::size_t at = 0;
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                out.push_back(Listed{std::move(name), entry->FileAttributes,
                                     static_cast<std::uint64_t>(entry->EndOfFile.QuadPart)});
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
}

// The class of FILE_DISPOSITION_INFO_EX (Windows 10 1709 and later); the
// headers declare it only for newer targets.
constexpr auto fileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Removes the name of an open entry; the file itself is never written.
// With POSIX semantics where the system has them (Windows 10 1709 and
// later): the name goes at once and the read-only attribute is ignored, not
// changed. Else the classic way: the name goes when the handle closes, and
// the read-only attribute, which refuses it, is cleared first. That
// attribute belongs to the file, not to the name, so when the file keeps
// other names it is set again before the handle closes; when that fails, the
// removal is withdrawn and the attribute set again, so a read-only file is
// never left writable under its other names.
bool dispose(HANDLE handle) {
    FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE |
                                   FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                   FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
    if (systemCalls().setFileInformationByHandle(handle, fileDispositionInfoEx, &posix,
                                                 sizeof posix))
        return true;
    BY_HANDLE_FILE_INFORMATION info;
    if (!windows::attributesOf(handle, info)) return false;
    const bool readOnly = info.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    const auto setAttributes = [&](DWORD attributes) {
        // Zero times leave the times as they are.
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
        return systemCalls().setFileInformationByHandle(handle, FileBasicInfo, &basic,
                                                        sizeof basic) != 0;
    };
    // Marks the file for removal when the handle closes, or withdraws that.
    const auto setDisposition = [&](BOOLEAN deleteFile) {
        FILE_DISPOSITION_INFO classic{deleteFile};
        return systemCalls().setFileInformationByHandle(handle, FileDispositionInfo, &classic,
                                                        sizeof classic) != 0;
    };
    const DWORD cleared = info.dwFileAttributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL);
    if (readOnly && !setAttributes(cleared)) return false;
    if (!setDisposition(TRUE)) {
        if (readOnly) setAttributes(info.dwFileAttributes);
        return false;
    }
    if (!readOnly || info.nNumberOfLinks <= 1 || setAttributes(info.dwFileAttributes)) return true;
    setDisposition(FALSE);
    setAttributes(info.dwFileAttributes);
    return false;
}

constexpr ACCESS_MASK removeAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

// Opens an entry of a listing for a removal or a descent, refusing a reparse
// point (also one planted after the listing was read).
HANDLE openEntry(HANDLE directory, const Listed& entry, ACCESS_MASK access) {
    const bool isDirectory = entry.attributes & FILE_ATTRIBUTE_DIRECTORY;
    const ACCESS_MASK wanted =
        access | (isDirectory ? FILE_LIST_DIRECTORY | FILE_TRAVERSE : 0);
    const Opened opened =
        openRelative(directory, entry.name, wanted, 0, shareAll, FILE_OPEN,
                     FILE_OPEN_REPARSE_POINT |
                         (isDirectory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE));
    if (!opened) return INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info;
    if (!windows::attributesOf(opened.handle, info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        closeQuietly(opened.handle);
        return INVALID_HANDLE_VALUE;
    }
    return opened.handle;
}

enum class Sweep { Check, Remove };

// With Check, answers false at the first reparse point below directory; with
// Remove, removes everything below it and stops at a reparse point.
bool sweep(HANDLE directory, Sweep mode) {
    std::vector<Listed> entries;
    DWORD error = 0;
    if (!listing(directory, entries, error)) return false;
    for (const Listed& entry : entries) {
        if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
        const bool isDirectory = entry.attributes & FILE_ATTRIBUTE_DIRECTORY;
        if (!isDirectory && mode == Sweep::Check) continue;
        Held child(openEntry(directory, entry, mode == Sweep::Remove ? removeAccess : 0));
        if (child.handle == INVALID_HANDLE_VALUE) {
            // Gone meanwhile: nothing to remove or check.
            if (windows::kindAt(directory, entry.name) == Kind::Missing) continue;
            return false;
        }
        if (isDirectory && !sweep(child.handle, mode)) return false;
        if (mode == Sweep::Remove && !dispose(child.handle)) return false;
    }
    return true;
}

void walkBelow(HANDLE directory, const std::string& prefix, const fs::path& shown,
               const Directory::WalkVisit& visit) {
    std::vector<Listed> entries;
    DWORD error = 0;
    if (!listing(directory, entries, error))
        windows::raise("directory walk", shown / windows::wide(prefix), error);
    for (const Listed& entry : entries) {
        const std::string name = windows::narrow(entry.name);
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        const Kind kind = windows::kindOf(entry.attributes);
        visit(path, kind, kind == Kind::Regular ? entry.size : 0);
        if (kind != Kind::Directory) continue;
        const Opened child = openRelative(directory, entry.name, windows::directoryAccess, 0,
                                          shareAll, FILE_OPEN, directoryOptions);
        if (!child) windows::raise("directory walk", shown / windows::wide(path), child.error());
        Held held(child.handle);
        walkBelow(held.handle, path, shown, visit);
    }
}

// The directory locks of this process: a handle of the locked directory,
// opened for DELETE without delete sharing, kept beside the Directory's own
// handle until that one is closed. Directory has room for one handle, so the
// second lives here, found by the first.
struct Locks {
    std::mutex lock;
    std::map<HANDLE, HANDLE> held;
};

Locks& locks() {
    static Locks table;
    return table;
}

// Closes the directory handle and the lock taken through it, if any.
void closeDirectory(NativeHandle handle) noexcept {
    const HANDLE own = windows::handleOf(handle);
    if (own == INVALID_HANDLE_VALUE) return;
    HANDLE lock = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<std::mutex> hold(locks().lock);
        if (const auto found = locks().held.find(own); found != locks().held.end()) {
            lock = found->second;
            locks().held.erase(found);
        }
    }
    closeQuietly(lock);
    closeQuietly(own);
}

}  // namespace

Directory Directory::open(const fs::path& path, Missing missing, const Codes& codes, Access) {
    const fs::path normal = normalAbsolute(path);
    std::wstring text = normal.native();
    // "C:\a\b\" is the directory "C:\a\b"; the drive root keeps its separator.
    while (text.size() > 3 && text.back() == L'\\') text.pop_back();
    const std::wstring root = text.substr(0, 3);
    const std::wstring rootNative = L"\\\\?\\" + root;
    const HANDLE top = systemCalls().createFileW(
        rootNative.c_str(), windows::directoryAccess, shareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    require(top != INVALID_HANDLE_VALUE, codes.root);
    Directory at(reinterpret_cast<NativeHandle>(top), fs::path(root));
    BY_HANDLE_FILE_INFORMATION info;
    require(windows::attributesOf(top, info), codes.status);
    require(!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT), codes.link);
    require(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, codes.notDirectory);
    std::size_t from = 3;
    while (from < text.size()) {
        std::size_t end = text.find(L'\\', from);
        if (end == std::wstring::npos) end = text.size();
        const std::wstring name = text.substr(from, end - from);
        const HANDLE next = openLevel(handleOf(at), name, missing, codes);
        at = Directory(reinterpret_cast<NativeHandle>(next), at.path_ / name);
        from = end + 1;
    }
    at.path_ = fs::path(text);
    return at;
}

Directory Directory::named(const fs::path& path, Missing missing, const Codes& codes,
                           Access access) {
    std::wstring text = normalAbsolute(path).native();
    while (text.size() > 3 && text.back() == L'\\') text.pop_back();
    const fs::path normal(text);
    if (text.size() <= 3) return open(normal, Missing::Fail, codes);
    const fs::path above = normal.parent_path();
    const std::wstring aboveNative = windows::nativeText(above);
    // The levels above are resolved by the system, links included.
    const HANDLE handle = systemCalls().createFileW(
        aboveNative.c_str(), windows::directoryAccess, shareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    Directory parent;
    if (handle != INVALID_HANDLE_VALUE)
        parent = Directory(reinterpret_cast<NativeHandle>(handle), above);
    else if (missing == Missing::Create && probe(above) == Kind::Missing)
        parent = named(above, Missing::Create, codes, access);
    else
        parent = open(above, Missing::Fail, codes);  // names the fault
    const HANDLE leaf = openLevel(handleOf(parent), normal.filename().native(), missing, codes);
    return Directory(reinterpret_cast<NativeHandle>(leaf), normal);
}

Directory::~Directory() { closeDirectory(handle_); }

Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, noHandle)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        closeDirectory(handle_);
        handle_ = std::exchange(other.handle_, noHandle);
        path_ = std::move(other.path_);
    }
    return *this;
}

Directory Directory::child(std::string_view relative, Missing missing, const Codes& codes,
                           Access) const {
    const std::vector<std::wstring> levels = windows::wideNames(relative);
    const Opened self = reopen(handleOf(*this));
    require(static_cast<bool>(self), codes.status);
    Directory at(reinterpret_cast<NativeHandle>(self.handle), path_);
    for (const std::wstring& name : levels) {
        const HANDLE next = openLevel(handleOf(at), name, missing, codes);
        at = Directory(reinterpret_cast<NativeHandle>(next), at.path_ / name);
    }
    return at;
}

Kind Directory::kind(std::string_view relative) const {
    std::vector<std::wstring> levels;
    try {
        levels = windows::wideNames(relative);
    } catch (const Error&) {
        return Kind::Missing;  // no entry has a name that is not text
    }
    if (levels.empty()) return Kind::Directory;
    const std::wstring leaf = std::move(levels.back());
    levels.pop_back();
    Opened at = reopen(handleOf(*this));
    if (!at) return Kind::Unknown;
    Held held(at.handle);
    for (const std::wstring& name : levels) {
        const Opened next = openRelative(held.handle, name, windows::directoryAccess, 0, shareAll,
                                         FILE_OPEN, directoryOptions);
        if (!next) {
            // A level that is a link is reported as the link that stops the
            // path; one that is not a directory holds nothing.
            const Kind level = windows::kindAt(held.handle, name);
            if (level == Kind::Link || level == Kind::Unknown) return level;
            return Kind::Missing;
        }
        Held opened(next.handle);
        BY_HANDLE_FILE_INFORMATION info;
        if (!windows::attributesOf(opened.handle, info)) return Kind::Unknown;
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::Link;
        if (const Kind level = windows::kindAt(held.handle, name); level != Kind::Directory)
            return level == Kind::Unknown ? Kind::Unknown : Kind::Link;
        closeQuietly(held.release());
        held.handle = opened.release();
    }
    return windows::kindAt(held.handle, leaf);
}

bool Directory::makeDirectory(std::string_view name, Access) const {
    return makeAt(handleOf(*this), path_, windows::wide(name));
}

// The rename is made on a handle of the source, relative to the target's
// handle (FILE_RENAME_INFORMATION.RootDirectory, through the NT call, which
// takes the directory handle on every system that runs this), and is then made durable by
// flushing the target directory. Windows has no exchange of two names: a
// replaced file is gone once the rename is done, so a flush that fails after
// replacing cannot be undone and reports "publish_undo_failed".
void Directory::publish(std::string_view from, const Directory& target, std::string_view to,
                        Existing onTarget) const {
    const std::wstring source = windows::wide(from);
    const std::wstring there = windows::wide(to);
    const bool replacing = publishReplaces(target, to, onTarget);
    // A read-only file (a published one) refuses to be replaced: its
    // attribute is cleared first, and set again when the rename fails. No
    // handle of it stays open, since an open file is not replaced either.
    const auto setAttributes = [&](DWORD wanted) {
        const Opened opened =
            openRelative(handleOf(target), there, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0,
                         shareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE);
        if (!opened) return false;
        Held held(opened.handle);
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = wanted;
        return systemCalls().setFileInformationByHandle(held.handle, FileBasicInfo, &basic,
                                                        sizeof basic) != 0;
    };
    DWORD oldAttributes = 0;
    if (replacing) {
        const Opened opened =
            openRelative(handleOf(target), there, FILE_READ_ATTRIBUTES, 0, shareAll, FILE_OPEN,
                         FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE);
        require(static_cast<bool>(opened), "publish_failed");
        Held held(opened.handle);
        BY_HANDLE_FILE_INFORMATION info;
        require(windows::attributesOf(held.handle, info), "publish_failed");
        require(!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT), "reparse_point");
        oldAttributes = info.dwFileAttributes;
    }
    const bool readOnly = oldAttributes & FILE_ATTRIBUTE_READONLY;
    if (readOnly)
        require(setAttributes((oldAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL),
                "publish_failed");
    const auto restore = [&] {
        if (readOnly) setAttributes(oldAttributes);
    };
    const Opened moving = openRelative(handleOf(*this), source, DELETE | FILE_READ_ATTRIBUTES, 0,
                                       shareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT);
    if (!moving) {
        restore();
        fail("publish_failed");
    }
    Held entry(moving.handle);
    const auto renameTo = [&](HANDLE directory, const std::wstring& name, Existing existing) {
        return windows::renameInto(entry.handle, directory, name, existing);
    };
    if (const DWORD error = renameTo(handleOf(target), there,
                                     replacing ? Existing::Replace : Existing::Refuse);
        error != ERROR_SUCCESS) {
        const Failure why = windows::failure(error);
        restore();
        // The target appeared after the check: refused without a window.
        require(replacing || why != Failure::Exists, "publish_target_exists");
        windows::failWritten(error, "publish_failed");
    }
    try {
        target.flush();
    } catch (const Error& flushError) {
        require(!replacing && renameTo(handleOf(*this), source, Existing::Refuse) == ERROR_SUCCESS,
                "publish_undo_failed");
        // Undone: a full volume stays what it is.
        require(std::string_view(flushError.what()) != "disk_space", "disk_space");
        fail("publish_failed");
    }
}

// The same rename as publish, without a replace and without a flush.
void Directory::move(std::string_view from, const Directory& target, std::string_view to) const {
    const std::wstring source = windows::wide(from);
    const std::wstring there = windows::wide(to);
    const Opened moving = openRelative(handleOf(*this), source, DELETE | FILE_READ_ATTRIBUTES, 0,
                                       shareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT);
    // Mapped, so that a hold by another process is told apart (retryWhileHeld).
    if (!moving) windows::failWritten(moving.error(), "publish_failed");
    Held entry(moving.handle);
    const DWORD error = windows::renameInto(entry.handle, handleOf(target), there, Existing::Refuse);
    if (error == ERROR_SUCCESS) return;
    require(windows::failure(error) != Failure::Exists, "publish_target_exists");
    windows::failWritten(error, "publish_failed");
}

// Within the user's disk quota.
std::uint64_t Directory::freeBytes() const {
    windows::VolumeSize size;
    require(windows::volumeSize(handleOf(*this), size), "filesystem_status");
    return size.callerAvailableUnits * size.unitBytes;
}

// Windows has no advisory lock on a directory. The lock is a second handle of
// the directory opened for DELETE and sharing read and write but not delete:
// while it is open, every other open that asks for DELETE access fails with a
// sharing violation, so a second lockExclusive (whose open asks the same)
// fails at once, and nobody can rename or remove the directory itself, which
// needs DELETE. Opens for listing, creating and renaming inside it ask no
// DELETE on the directory and go on. It is closed with this Directory.
void Directory::lockExclusive() const {
    const Opened lock =
        openRelative(handleOf(*this), L"", DELETE | FILE_READ_ATTRIBUTES,
                     0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, directoryOptions);
    require(static_cast<bool>(lock), "file_open_or_lock");
    std::lock_guard<std::mutex> hold(locks().lock);
    auto [at, added] = locks().held.emplace(handleOf(*this), lock.handle);
    if (!added) {
        // Locked already through this very handle: held once.
        closeQuietly(lock.handle);
        fail("file_open_or_lock");
    }
}

// The shared lock is a second handle of the directory that asks no DELETE
// and shares read and write but not delete. Several coexist; while one is
// open, every open that asks DELETE (a lockExclusive, a rename or removal of
// the directory) fails with a sharing violation, and it cannot be taken while
// an exclusive lock's handle, which holds DELETE, is open. The handle lists
// the directory: the system records the sharing of a handle only when it asks
// for more than attributes. It is closed with this Directory.
void Directory::lockShared() const {
    const Opened lock = openRelative(handleOf(*this), L"", windows::directoryAccess, 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                     directoryOptions);
    require(static_cast<bool>(lock), "file_open_or_lock");
    std::lock_guard<std::mutex> hold(locks().lock);
    // Locked shared already through this very handle: held once. (Its own
    // exclusive lock, holding DELETE, refused the open above.)
    if (!locks().held.emplace(handleOf(*this), lock.handle).second) closeQuietly(lock.handle);
}

// NTFS flushes a directory's entries when its handle may write (FILE_ADD_FILE);
// a handle opened for that alone is used.
void Directory::flush() const {
    const Opened writable = reopen(handleOf(*this), FILE_ADD_FILE);
    if (!writable) windows::failWritten(writable.error(), "file_flush");
    Held held(writable.handle);
    windows::requireWritten(systemCalls().flushFileBuffers(held.handle) != 0, "file_flush");
}

void Directory::removeFile(std::string_view relative) const noexcept {
    try {
        if (windows::wideNames(relative).empty()) return;
        const auto [parent, name] = holder(relative, Missing::Fail);
        const Opened opened =
            openRelative(handleOf(parent), windows::wide(name), removeAccess, 0, shareAll, FILE_OPEN,
                         FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE);
        if (!opened) return;
        Held held(opened.handle);
        dispose(held.handle);
    } catch (...) {
        detail::diagnoseCurrentException("file not removed");
    }
}

bool Directory::removeTree(std::string_view relative) const noexcept {
    try {
        if (windows::wideNames(relative).empty()) return false;
        const auto [parent, name] = holder(relative, Missing::Fail);
        const std::wstring leaf = windows::wide(name);
        const Kind kind = windows::kindAt(handleOf(parent), leaf);
        if (kind == Kind::Missing) return true;
        if (kind != Kind::Directory) return false;
        const HANDLE top = openEntry(handleOf(parent), Listed{leaf, FILE_ATTRIBUTE_DIRECTORY},
                                     removeAccess);
        if (top == INVALID_HANDLE_VALUE) return false;
        Held held(top);
        // The whole tree is checked for reparse points first; the removal
        // refuses them on its own too, also ones planted after the check.
        return sweep(top, Sweep::Check) && sweep(top, Sweep::Remove) && dispose(top);
    } catch (...) {
        detail::diagnoseCurrentException("directory not removed");
        return false;
    }
}

void Directory::list(const std::function<void(const std::string& name, Kind kind)>& visit) const {
    std::vector<Listed> entries;
    DWORD error = 0;
    if (!listing(handleOf(*this), entries, error)) windows::raise("directory listing", path_, error);
    for (const Listed& entry : entries)
        visit(windows::narrow(entry.name), windows::kindOf(entry.attributes));
}

void Directory::walk(const WalkVisit& visit) const {
    walkBelow(handleOf(*this), "", path_, visit);
}

}  // namespace kelvaris::update::platform
