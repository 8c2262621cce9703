// POSIX platform layer: removal of a directory tree that never follows links.
//
// Every level is opened relative to its parent's descriptor with
// O_NOFOLLOW|O_DIRECTORY, so a name swapped for a link between the check and
// the removal is refused by the open instead of being followed; entries are
// removed with unlinkat, which never follows a link either.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/posix_detail.hpp"

namespace kelvaris::update::platform {

using posix::retry;

namespace {

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

enum class Walk { Check, Remove };

// The names in the directory open at fd (which stays open). False when the
// directory cannot be read.
bool names(int fd, std::vector<std::string>& out) {
    int copy = retry([&] { return systemCalls().openat(fd, ".", directoryFlags, 0); });
    if (copy < 0) return false;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        posix::closeQuietly(copy);
        return false;
    }
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") out.push_back(std::move(name));
        errno = 0;
    }
    bool complete = errno == 0;
    ::closedir(listing);
    return complete;
}

// Walks the directory open at fd. With Check, answers false at the first
// link; with Remove, removes everything below fd and stops at a link.
bool walk(int fd, Walk mode) {
    std::vector<std::string> entries;
    if (!names(fd, entries)) return false;
    SystemCalls& calls = systemCalls();
    for (const std::string& name : entries) {
        struct stat status {};
        if (calls.fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISLNK(status.st_mode)) return false;
        if (S_ISDIR(status.st_mode)) {
            int child = retry([&] { return calls.openat(fd, name.c_str(), directoryFlags, 0); });
            if (child < 0) return false;
            bool done = walk(child, mode);
            posix::closeQuietly(child);
            if (!done) return false;
            if (mode == Walk::Remove && calls.unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0)
                return false;
        } else if (mode == Walk::Remove && calls.unlinkat(fd, name.c_str(), 0) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool removeTree(const fs::path& path) noexcept {
    try {
        fs::path target = nativePath(path);
        if (!target.has_filename()) target = target.parent_path();
        Probe found = probe(target);
        if (found.kind == Kind::Missing && found.error == 0) return true;
        if (found.kind != Kind::Directory) return false;
        std::string parentText = target.parent_path().native();
        std::string name = target.filename().native();
        SystemCalls& calls = systemCalls();
        int parent = retry(
            [&] { return calls.open(parentText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
        if (parent < 0) return false;
        int top = retry([&] { return calls.openat(parent, name.c_str(), directoryFlags, 0); });
        bool gone = top >= 0 && walk(top, Walk::Check) && walk(top, Walk::Remove);
        posix::closeQuietly(top);
        gone = gone && calls.unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
        posix::closeQuietly(parent);
        return gone;
    } catch (...) {
        return false;
    }
}

}  // namespace kelvaris::update::platform
