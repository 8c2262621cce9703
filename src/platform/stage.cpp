// The durable stage, once for every system: built on the layer's interface,
// with what differs between systems stated by each system's StageSystem
// (posix/stage.cpp, windows/stage.cpp).
//
// Only files written into the stage (created or moved in) need their data
// flushed: a file linked in is already on stable storage, and its new name is
// made durable with the directory that holds it. They are flushed one at a
// time, each opened again for it, so no more than a few handles are ever
// open; then every directory of the stage, then the stage itself; then it is
// published by one rename, with no handle open below it. Where the system
// can flush a whole volume through one call and the stage's file system is
// known to honour it, a stage of many files is flushed so instead: one
// flush per file would force a flush of the device each time. Anywhere else
// (a FUSE file system, whose volume flush succeeds and writes nothing) every
// file is flushed on its own, whatever their number.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "platform/internal.hpp"

namespace kelvaris::update::platform {

using detail::require;

struct Stage::Durability {
    // A file whose data this process wrote or moved in: where its path ends
    // in `paths`, and whether it is to be made read-only once flushed.
    struct Written {
        std::size_t end = 0;
        bool readOnly = false;
    };

    std::mutex lock;
    // The paths one after another, in the order they were written: a few
    // bytes more than the paths themselves per file, however many files a
    // release has. A path written again (after the first was given up)
    // appears again; its latest access counts.
    std::string paths;
    std::vector<Written> written;

    void add(std::string_view relative, bool readOnly) {
        std::lock_guard<std::mutex> hold(lock);
        paths.append(relative);
        written.push_back(Written{paths.size(), readOnly});
    }

    std::size_t count() {
        std::lock_guard<std::mutex> hold(lock);
        return written.size();
    }

    // Each path once, with its latest access, in the order of that write.
    template <typename Visit>
    void each(Visit&& visit) {
        std::lock_guard<std::mutex> hold(lock);
        const auto path = [&](std::size_t i) {
            const std::size_t begin = i == 0 ? 0 : written[i - 1].end;
            return std::string_view(paths).substr(begin, written[i].end - begin);
        };
        // Ordered by path, then by when written: the last of equal paths is
        // the latest.
        std::vector<std::size_t> order(written.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return path(a) < path(b); });
        std::vector<bool> latest(written.size(), false);
        for (std::size_t k = 0; k < order.size(); ++k)
            if (k + 1 == order.size() || path(order[k]) != path(order[k + 1]))
                latest[order[k]] = true;
        for (std::size_t i = 0; i < written.size(); ++i)
            if (latest[i]) visit(path(i), written[i].readOnly);
    }
};

namespace {

// The access a file is created or moved in with, and whether it is made
// read-only after its flush.
std::pair<Access, bool> writtenAccess(Access access) {
    if (stageSystem().readOnlyAfterFlush) return {Access::Private, access != Access::Private};
    return {access, false};
}

}  // namespace

Stage::Stage(const Directory& parent, std::string_view prefix, Code takenCode)
    : temporary_(parent, prefix, takenCode), durability_(std::make_unique<Durability>()) {}

Stage::~Stage() = default;

bool Stage::discard() noexcept { return temporary_.remove(); }

File Stage::create(std::string_view relative, Access access) {
    const auto [now, readOnlyLater] = writtenAccess(access);
    const auto [parent, name] = directory().holder(relative, Missing::Create);
    File file(parent, name, File::Mode::New, now);
    durability_->add(relative, readOnlyLater);
    return file;
}

void Stage::finish(File file) {
    if (const std::uint64_t early = stageSystem().earlyWritebackBytes; early != 0) {
        // Only a hint: a file whose size cannot be read is left to the flush.
        try {
            if (file.size() >= early) file.startWriteback();
        } catch (const Error&) {
        }
    }
    file.close();
}

bool Stage::link(const File& source, const Directory& from, std::string_view fromRelative,
                 std::string_view relative, Access access) {
    return stageSystem().link(source, from, fromRelative, directory(), relative, access);
}

bool linkFile(const File& source, const Directory& from, std::string_view fromRelative,
              const Directory& to, std::string_view relative, Access access) {
    return stageSystem().link(source, from, fromRelative, to, relative, access);
}

// The attribute or mode belongs to the file, not to a name, so a file with
// another name is refused before anything changes.
void Stage::moveIn(const Directory& from, std::string_view fromRelative, std::string_view relative,
                   Access access) {
    const auto [now, readOnlyLater] = writtenAccess(access);
    {
        File moved(from, fromRelative, File::Mode::Read);
        require(moved.linkCount() == 1, "file_open_or_lock");
        moved.setAccess(now);
    }  // closed before the rename: Windows renames no open file
    const auto [source, fromName] = from.holder(fromRelative, Missing::Fail);
    const auto [target, name] = directory().holder(relative, Missing::Create);
    source.move(fromName, target, name);
    durability_->add(relative, readOnlyLater);
}

void Stage::commit(const Directory& target, std::string_view to) {
    const StageSystem& system = stageSystem();
    const Directory& stage = directory();
    if (system.volumeFlushAbove != 0 && durability_->count() > system.volumeFlushAbove &&
        system.flushesVolume(stage)) {
        system.flushVolume(stage);
    } else {
        // A file staged and then given up (a take that failed) is gone.
        durability_->each([&](std::string_view path, bool readOnly) {
            if (stage.kind(path) != Kind::Missing)
                system.flushFile(stage, std::string(path), readOnly);
        });
        // Collected first, so the walk holds no handle while flushing.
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
