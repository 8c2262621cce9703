// One update of the store to a verified release, as the store sees it: how
// each listed file will be made, the room made for what is still to be
// written, the bytes of each file accepted as they arrive, and one commit.
// The fetch brings bytes; everything about what a release is made of, what
// may be removed for room and what a file must be before it is installed is
// decided here.
#pragma once

#include "store/download_area.hpp"
#include "store/local_files.hpp"
#include "store/prune.hpp"
#include "store/read_back.hpp"
#include "store/session.hpp"
#include "store/transaction.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvaris::update::detail {

// What a new file of `bytes` costs its file system: its last block, rounded
// up, and its entry.
inline constexpr std::uint64_t blockBytes = 4096;
constexpr std::uint64_t onDisk(std::uint64_t bytes) {
    return (bytes / blockBytes + 1) * blockBytes;
}

class StoreUpdate {
public:
    // How the store makes one listed file.
    //   Linked:   a second name of a file a kept release holds, its bytes
    //             proven.
    //   Copy:     a kept release holds it where no link can be made: copied
    //             by copyKept.
    //   Finished: a fetch of this release finished it earlier (or in this
    //             run): it is waiting in the download area.
    //   Download: its bytes are still to come, continuing the part an
    //             earlier run left (heldBytes).
    enum class Source { Linked, Copy, Finished, Download };
    // A held file with a given content, for a patch's base: opened for
    // reading when the patch starts (it may fail then).
    using Content = LocalFiles::Content;
    using Opener = std::function<platform::File()>;

    // Begun under the session's lock with the verified release and the active release
    // as read back under the same lock, when there is one: it stays held
    // until the update ends. The checks against the state run here
    // ("downgrade", "same_release_different_digest", ...). The download area
    // and the stage's chain are judged with `codes`.
    StoreUpdate(Session& session, const Policy& policy, const Manifest& m,
                std::optional<Active> active,
                Transaction::Purpose purpose, const platform::Directory::Codes& codes,
                std::uint64_t now);
    // Without its commit the update leaves only what the next fetch of the
    // same release continues from: the download area. The hold of the active
    // release ends before the stage goes, because the stage may name the
    // active release's files and its held entrypoint (open without delete
    // sharing on Windows) would keep any name of that file from being
    // removed.
    ~StoreUpdate();
    StoreUpdate(const StoreUpdate&) = delete;
    StoreUpdate& operator=(const StoreUpdate&) = delete;

    // The stage and the download area; leftovers of runs that are gone
    // (other download areas, stages, state files) are removed first.
    void begin();

    // Every listed file the store holds is linked into the stage now (that
    // costs no room); what cannot be linked is left for a copy, a file this
    // release's download area finished is taken from there, and the rest is
    // to be downloaded. `taken` hears of each file that needs no bytes.
    void planSources(const std::function<void(const Entry&)>& taken);
    Source source(std::size_t entry) const { return plans_[entry].source; }
    // The bytes of a download's raw file an earlier run left.
    std::uint64_t heldBytes(std::size_t entry) const { return plans_[entry].held; }

    // A file the store holds with each of the contents (the bases the
    // server's patches name): in a kept release or finished in the download
    // area, and proven to hold those bytes (hashed once, unless the
    // read-back under this lock hashed that very file), so that no patch is
    // asked for against a damaged base; an empty opener for none. A kept
    // release that holds one is read by this update from now on, and no
    // room is made from it.
    std::vector<Opener> bases(const std::vector<Content>& contents);

    // Room for everything still to be written: the copies, the metadata, a
    // block for each directory of the release and `downloadBytes`, what the
    // fetch counts for its downloads (their files and the parts of their
    // forms, less what is held). Short of room, what the next install would
    // remove goes first, but for the kept releases this update reads.
    // Answers whether it fits now.
    bool makeRoom(std::uint64_t downloadBytes);
    // Reads no kept release but the active one (never pruned) any more: its
    // copies are to be downloaded, and bases answers none of its files.
    // Answers whether anything changed; the caller then asks bases again for
    // what it still patches, and makeRoom once more.
    bool readOnlyActive();

    // Copies the files of kept releases that could not be linked, hashing
    // them as they are written; one whose bytes are wrong is to be
    // downloaded instead. `taken` hears of each file copied.
    void copyKept(const std::function<void(const Entry&)>& taken);

    // The files the fetch writes the downloads into, in the download area.
    const DownloadArea& area() const { return *area_; }
    // The downloaded file of an entry is complete, hashed to `sha256` as it
    // was written: the listed bytes are kept, their identity noted for the
    // install (true); any other bytes are removed, never kept for a later
    // run (false).
    bool accept(std::size_t entry, std::string_view sha256);

    // Every file of the download area checked again and moved into the
    // stage, the stage committed, the state file replaced, the area removed.
    // A refusal leaves every file in the area for the next run. Answers the
    // new active release, held open.
    Active commit(std::uint64_t now);

private:
    struct Plan {
        Source source = Source::Download;
        std::uint64_t held = 0;
        // A copy's file in a kept release.
        LocalFiles::Place from{};
        // A finished download's identity when its bytes were proven.
        platform::FileIdentity identity;
    };

    void prune(Prune reach);
    // Whether the file at place holds content, judged once an update.
    bool sound(const LocalFiles::Place& place, const Content& content);
    std::uint64_t roomNeeded(std::uint64_t downloadBytes) const;
    std::uint64_t directoryCount() const;
    std::string activeName() const;

    Session& session_;
    const Policy& policy_;
    const Manifest& m_;
    const platform::Directory::Codes& codes_;
    std::uint64_t now_;
    std::optional<Active> active_;
    Transaction transaction_;
    std::optional<DownloadArea> area_;
    std::optional<LocalFiles> local_;
    std::vector<Plan> plans_;
    // The kept releases (names in "releases") this update reads from, for
    // copies and the bases of patches; true when only the active one may be
    // read.
    std::vector<std::string> reads_;
    bool activeOnly_ = false;
    // The verdicts of sound, by kept release and entry.
    std::map<std::pair<std::uint32_t, std::uint32_t>, bool> verdicts_;
};

// Removes what no install needs once the store lock is free again; a store
// another process holds, or one that cannot be opened, is left for later.
void tidy(const fs::path& privateRoot, const platform::Directory::Codes& codes) noexcept;

}  // namespace kelvaris::update::detail
