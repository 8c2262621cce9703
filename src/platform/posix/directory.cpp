// POSIX layer: directories held open and everything done relative to them.
//
// POSIX only: this file uses only what POSIX defines (see system_calls.hpp).
//
// Every level is opened with O_NOFOLLOW|O_DIRECTORY relative to the level
// above, so a name swapped for a link after it was looked at is refused by the
// open itself instead of being followed.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/failure.hpp"
#include "platform/internal.hpp"
#include "platform/posix/system_calls.hpp"

namespace kelvaris::update::platform {

using detail::fail;
using detail::require;
using posix::Descriptor;
using posix::retry;
using posix::systemCalls;
using posix::Failure;
using posix::SystemCalls;

namespace {

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int fdOf(const Directory& directory) { return static_cast<int>(directory.handle()); }

// The '/'-separated names of a relative path; empty names (repeated or
// trailing separators) are skipped.
std::vector<std::string> names(std::string_view relative) {
    std::vector<std::string> out;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        std::string_view name = relative.substr(0, slash);
        if (!name.empty()) out.emplace_back(name);
        if (slash == std::string_view::npos) break;
        relative.remove_prefix(slash + 1);
    }
    return out;
}

// Makes name directly in dirFd with exactly the mode of access; false when
// the name exists. A directory that cannot be given its mode is removed again.
bool makeAt(int dirFd, const fs::path& shown, const std::string& name, Access access) {
    SystemCalls& calls = systemCalls();
    const mode_t mode = posix::directoryMode(access);
    if (retry([&] { return calls.mkdirat(dirFd, name.c_str(), mode); }) != 0) {
        if (posix::failure(errno) == Failure::Exists) return false;
        posix::raiseWritten("mkdir", shown / name);
    }
    // The umask may have removed bits: set exactly the mode on what was made.
    bool ready = false;
    int error = 0;
    {
        const Descriptor made(
            retry([&] { return calls.openat(dirFd, name.c_str(), directoryFlags, 0); }));
        ready = made && calls.fchmod(made.get(), mode) == 0;
        error = errno;
    }
    if (!ready) {
        calls.unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
        errno = error;
        posix::raise("mkdir", shown / name);
    }
    return true;
}

// Opens name directly in dirFd as a directory, refusing a link; with create,
// a missing name is made first (a name made meanwhile by someone else is
// judged like one that was there). Answers the descriptor; failures are the
// codes of the walk.
int openLevel(int dirFd, const fs::path& shown, const std::string& name, Missing missing,
              const Directory::Codes& codes, Access access) {
    SystemCalls& calls = systemCalls();
    Kind kind = Kind::Missing;
    // A second try covers a level that another thread or process made
    // between this one's open and its look.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = retry([&] { return calls.openat(dirFd, name.c_str(), directoryFlags, 0); });
        if (fd >= 0) return fd;
        if (posix::failure(errno) == Failure::Exhausted) posix::raise("open", shown / name);
        kind = posix::kindAt(dirFd, name.c_str());
        if (kind == Kind::Missing) {
            require(missing == Missing::Create, codes.missing);
            makeAt(dirFd, shown, name, access);
        } else if (kind != Kind::Directory) {
            break;
        }
    }
    require(kind != Kind::Unknown, codes.status);
    require(kind != Kind::Missing && kind != Kind::Link, codes.link);
    require(kind == Kind::Directory, codes.notDirectory);
    fail(codes.status);  // a real directory that would not open
}

// The names in the directory open at fd (which stays open). False when the
// directory cannot be read.
bool listing(int fd, std::vector<std::string>& out) {
    SystemCalls& calls = systemCalls();
    Descriptor copy(retry([&] { return calls.openat(fd, ".", directoryFlags, 0); }));
    if (!copy) return false;
    DIR* stream = calls.fdopendir(copy.get());
    if (!stream) return false;
    copy.release();  // the stream owns it now
    errno = 0;
    while (dirent* entry = calls.readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") out.push_back(std::move(name));
        errno = 0;
    }
    const bool complete = errno == 0;
    calls.closedir(stream);
    return complete;
}

// A removal reads trailing separators as names() does: "a/" is the entry a.
std::string_view withoutTrailing(std::string_view relative) {
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    return relative;
}

enum class Sweep { Check, Remove };

// True when the directory open at fd is the root of a mount, or on another
// file system than `device`: a removal never goes there. A directory that
// cannot be looked at counts as one.
bool elsewhere(int fd, dev_t device) {
    struct stat status {};
    if (systemCalls().fstat(fd, &status) != 0 || status.st_dev != device) return true;
    return posix::mountRoot(fd);
}

// With Check, answers false at the first link or mount point below fd; with
// Remove, removes everything below fd and stops at a link or a mount point.
// Files are unlinked, never opened.
bool sweep(int fd, Sweep mode, dev_t device) {
    std::vector<std::string> entries;
    if (!listing(fd, entries)) return false;
    SystemCalls& calls = systemCalls();
    for (const std::string& name : entries) {
        const Kind kind = posix::kindAt(fd, name.c_str());
        if (kind == Kind::Link || kind == Kind::Unknown) return false;
        if (kind == Kind::Missing) continue;
        if (kind == Kind::Directory) {
            {
                const Descriptor child(
                    retry([&] { return calls.openat(fd, name.c_str(), directoryFlags, 0); }));
                if (!child || elsewhere(child.get(), device) || !sweep(child.get(), mode, device))
                    return false;
            }  // closed before its name goes
            if (mode == Sweep::Remove && calls.unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0)
                return false;
        } else if (mode == Sweep::Remove && calls.unlinkat(fd, name.c_str(), 0) != 0) {
            return false;
        }
    }
    return true;
}

void walkBelow(int fd, const std::string& prefix, const fs::path& shown,
               const Directory::WalkVisit& visit) {
    std::vector<std::string> entries;
    if (!listing(fd, entries)) {
        errno = errno ? errno : EIO;
        posix::raise("directory walk", shown / prefix);
    }
    for (const std::string& name : entries) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        std::uint64_t size = 0;
        const Kind kind = posix::kindAt(fd, name.c_str(), &size);
        visit(path, kind, size);
        if (kind != Kind::Directory) continue;
        const Descriptor child(
            retry([&] { return systemCalls().openat(fd, name.c_str(), directoryFlags, 0); }));
        if (!child) posix::raise("directory walk", shown / path);
        walkBelow(child.get(), path, shown, visit);
    }
}

}  // namespace

Directory Directory::open(const fs::path& path, Missing missing, const Codes& codes, Access access) {
    const fs::path normal = normalAbsolute(path);
    fs::path shown = normal;
    if (!shown.has_filename() && shown.has_relative_path()) shown = shown.parent_path();
    // One walk that refuses a link at every level, where the system has it.
    if (const int fd = posix::openChain(AT_FDCWD, shown.c_str(), posix::Reach::Anywhere); fd >= 0)
        return Directory(fd, shown);
    const int root = retry([&] { return systemCalls().open("/", directoryFlags, 0); });
    if (root < 0 && posix::failure(errno) == Failure::Exhausted) posix::raise("open", "/");
    require(root >= 0, codes.root);
    Directory at(root, "/");
    for (const fs::path& element : normal.relative_path()) {
        if (element.empty()) continue;  // the trailing separator
        at = at.child(element.native(), missing, codes, access);
    }
    at.path_ = shown;
    return at;
}

Directory Directory::named(const fs::path& path, Missing missing, const Codes& codes,
                           Access access) {
    fs::path normal = normalAbsolute(path);
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    if (!normal.has_relative_path()) return open(normal, Missing::Fail, codes);
    const fs::path above = normal.parent_path();
    Directory parent;
    const std::string aboveText = above.native();
    const int fd = retry([&] { return systemCalls().open(aboveText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    if (fd >= 0)
        parent = Directory(fd, above);
    else if (missing == Missing::Create && probe(above) == Kind::Missing)
        parent = named(above, Missing::Create, codes, access);
    else
        parent = open(above, Missing::Fail, codes);  // names the fault
    Directory at(openLevel(fdOf(parent), above, normal.filename().native(), missing, codes,
                           access),
                 normal);
    return at;
}

Directory::~Directory() { posix::closeQuietly(static_cast<int>(handle_)); }

Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, noHandle)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        posix::closeQuietly(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, noHandle);
        path_ = std::move(other.path_);
    }
    return *this;
}

Directory Directory::child(std::string_view relative, Missing missing, const Codes& codes,
                           Access access) const {
    const std::vector<std::string> levels = names(relative);
    if (!levels.empty()) {
        // Most chains exist and hold no link: one kernel walk that refuses
        // links and anything outside this directory opens them. Any failure
        // leaves the answer to the level-by-level walk, which makes missing
        // levels and names the fault.
        std::string chain;
        for (const std::string& name : levels) chain += (chain.empty() ? "" : "/") + name;
        const int whole = posix::openChain(fdOf(*this), chain.c_str(), posix::Reach::Beneath);
        if (whole >= 0) return Directory(whole, path_ / fs::path(chain));
    }
    int fd = retry([&] { return systemCalls().openat(fdOf(*this), ".", directoryFlags, 0); });
    if (fd < 0 && posix::failure(errno) == Failure::Exhausted) posix::raise("open", path_);
    require(fd >= 0, codes.status);
    Directory at(fd, path_);
    for (const std::string& name : levels) {
        const int next = openLevel(fdOf(at), at.path_, name, missing, codes, access);
        at = Directory(next, at.path_ / name);
    }
    return at;
}

Kind Directory::kind(std::string_view relative) const {
    std::vector<std::string> levels = names(relative);
    if (levels.empty()) return Kind::Directory;
    const std::string leaf = std::move(levels.back());
    levels.pop_back();
    Descriptor at(
        retry([&] { return systemCalls().openat(fdOf(*this), ".", directoryFlags, 0); }));
    if (!at) return Kind::Unknown;
    for (const std::string& name : levels) {
        Descriptor next(
            retry([&] { return systemCalls().openat(at.get(), name.c_str(), directoryFlags, 0); }));
        if (!next) {
            const Kind level = posix::kindAt(at.get(), name.c_str());
            // A level that is a link is reported as the link that stops the
            // path; one that is not a directory holds nothing.
            if (level == Kind::Link || level == Kind::Unknown) return level;
            return Kind::Missing;
        }
        at = std::move(next);
    }
    return posix::kindAt(at.get(), leaf.c_str());
}

bool Directory::makeDirectory(std::string_view name, Access access) const {
    return makeAt(fdOf(*this), path_, std::string(name), access);
}

// Where the system exchanges two names, a regular file is replaced by
// exchanging them, so that the old file survives under the source name until
// the directory is flushed: if the flush fails, the exchange (or the plain
// rename) is undone and the caller sees every name as it was before the call.
// Elsewhere the rename replaces the old file at once, and a flush that fails
// after replacing cannot be undone ("publish_undo_failed").
void Directory::publish(std::string_view from, const Directory& target, std::string_view to,
                        Existing onTarget) const {
    const std::string source(from);
    const std::string there(to);
    const bool replacing = publishReplaces(target, there, onTarget);
    SystemCalls& calls = systemCalls();
    const int a = fdOf(*this);
    const int b = fdOf(target);
    const bool exchanged = replacing && posix::exchangesNames();
    if (exchanged) {
        posix::check(posix::renameExchange(a, source.c_str(), b, there.c_str()) == 0,
                     "publish_failed");
    } else if (replacing) {
        posix::check(calls.renameat(a, source.c_str(), b, there.c_str()) == 0, "publish_failed");
    } else if (posix::renameNoReplace(a, source.c_str(), b, there.c_str()) != 0) {
        // The target appeared after the check: refused.
        require(posix::failure(errno) != Failure::Exists, "publish_target_exists");
        posix::check(false, "publish_failed");
    }
    if (calls.fsync(b) != 0) {
        const int error = errno;
        const int undone =
            exchanged   ? posix::renameExchange(a, source.c_str(), b, there.c_str())
            : replacing ? -1  // the old file is gone with the rename
                        : posix::renameNoReplace(b, there.c_str(), a, source.c_str());
        require(undone == 0, "publish_undo_failed");
        errno = error;
        posix::check(false, "publish_failed");
    }
    // The old file, now under the source name, is no longer needed.
    if (exchanged) calls.unlinkat(a, source.c_str(), 0);
}

void Directory::move(std::string_view from, const Directory& target, std::string_view to) const {
    const std::string source(from);
    const std::string there(to);
    if (posix::renameNoReplace(fdOf(*this), source.c_str(), fdOf(target), there.c_str()) != 0) {
        require(posix::failure(errno) != Failure::Exists, "publish_target_exists");
        posix::check(false, "publish_failed");
    }
}

std::uint64_t Directory::freeBytes() const {
    struct statvfs status {};
    require(systemCalls().fstatvfs(fdOf(*this), &status) == 0, "filesystem_status");
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

void Directory::lockExclusive() const {
    require(retry([&] { return systemCalls().flock(fdOf(*this), LOCK_EX | LOCK_NB); }) == 0,
            "file_open_or_lock");
}

void Directory::lockShared() const {
    require(retry([&] { return systemCalls().flock(fdOf(*this), LOCK_SH | LOCK_NB); }) == 0,
            "file_open_or_lock");
}

void Directory::flush() const { posix::check(systemCalls().fsync(fdOf(*this)) == 0, "file_flush"); }

void Directory::removeFile(std::string_view relative) const noexcept {
    try {
        if (names(relative).empty()) return;
        const auto [parent, leaf] = holder(withoutTrailing(relative), Missing::Fail);
        systemCalls().unlinkat(fdOf(parent), std::string(leaf).c_str(), 0);
    } catch (...) {
        detail::diagnoseCurrentException("file not removed");
    }
}

bool Directory::removeTree(std::string_view relative) const noexcept {
    try {
        if (names(relative).empty()) return false;
        const auto [parent, name] = holder(withoutTrailing(relative), Missing::Fail);
        const std::string leaf(name);
        const int parentFd = fdOf(parent);
        const Kind kind = posix::kindAt(parentFd, leaf.c_str());
        if (kind == Kind::Missing) return true;
        if (kind != Kind::Directory) return false;
        SystemCalls& calls = systemCalls();
        bool gone = false;
        {
            const Descriptor top(
                retry([&] { return calls.openat(parentFd, leaf.c_str(), directoryFlags, 0); }));
            struct stat above {};
            if (calls.fstat(parentFd, &above) != 0) return false;
            // The whole tree is checked for links and mount points first; the
            // removal refuses them on its own too, also ones planted after
            // the check.
            gone = top && !elsewhere(top.get(), above.st_dev) &&
                   sweep(top.get(), Sweep::Check, above.st_dev) &&
                   sweep(top.get(), Sweep::Remove, above.st_dev);
        }  // closed before its name goes
        return gone && calls.unlinkat(parentFd, leaf.c_str(), AT_REMOVEDIR) == 0;
    } catch (...) {
        detail::diagnoseCurrentException("directory not removed");
        return false;
    }
}

void Directory::list(const std::function<void(const std::string& name, Kind kind)>& visit) const {
    std::vector<std::string> entries;
    if (!listing(fdOf(*this), entries)) {
        errno = errno ? errno : EIO;
        posix::raise("directory listing", path_);
    }
    for (const std::string& name : entries) visit(name, posix::kindAt(fdOf(*this), name.c_str()));
}

void Directory::walk(const WalkVisit& visit) const {
    walkBelow(fdOf(*this), "", path_, visit);
}

}  // namespace kelvaris::update::platform
