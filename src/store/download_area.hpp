// The download area of one release: the files a fetch of that release has
// finished or begun, kept across runs so that the next fetch of the same
// release continues where the last one stopped. It is an unfinished update
// of the store, and only the store names or reads what is inside; the bytes
// that arrive are the fetch's, written into the files the area hands out.
#pragma once

#include "store/layout.hpp"
#include "verification/crypto.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace kelvaris::update::detail {

class DownloadArea {
public:
    // What the area holds of one listed file from an earlier run.
    struct Held {
        enum Kind { Nothing, Part, Finished } kind = Nothing;
        std::uint64_t bytes = 0;
        // A finished file's identity when its bytes were hashed.
        platform::FileIdentity identity;
    };
    // A file held from an earlier attempt or run, open to be continued, and
    // the bytes it holds.
    struct Part {
        platform::File file;
        std::uint64_t bytes = 0;
    };

    // The area of the manifest with this digest in the store root, made when
    // missing (its chain judged with `codes`) and locked for the life of the
    // object, so that no other process removes it meanwhile.
    DownloadArea(const platform::Directory& root, const std::string& digest,
                 const platform::Directory::Codes& codes);

    const std::string& name() const noexcept { return name_; }
    const platform::Directory& files() const noexcept { return files_; }

    // A finished file is checked in place; a shorter one is a part to
    // continue; anything else at its name is removed. A file with a second
    // name was linked there from elsewhere and is never written to or
    // adopted: only this name of it goes.
    Held held(const Entry& entry) const;

    // A new, empty file for the entry, created exclusively without following
    // a link at any level ("http_target_exists" when a name is in the way,
    // "http_file_open", "disk_space").
    platform::File create(const Entry& entry) const;
    // The part of the entry's file an earlier attempt or run left, open for
    // appending, its bytes hashed into `digest`; none when there is no part,
    // or when it is not one this area wrote or longer than the entry allows
    // (then it is removed).
    std::optional<Part> continued(const Entry& entry, Sha256& digest) const;
    // Removes whatever is at the entry's name.
    void remove(const Entry& entry) const;
    // The identity of the entry's finished file as it is now.
    platform::FileIdentity identity(const Entry& entry) const;

    // The bytes a form's part holds from an earlier run (0 without one),
    // when it is shorter than the form's `size`.
    std::uint64_t heldForm(const std::string& form, std::uint64_t size) const;
    // The form's part left by an earlier attempt or run, each of its bytes
    // handed to `replay`; none when there is none, or when it cannot be read,
    // is not this area's, or reaches `size` (then it is removed). What
    // `replay` throws removes the part too.
    std::optional<Part> continuedForm(const std::string& form, std::uint64_t size,
                                      const std::function<void(std::span<const std::uint8_t>)>&
                                          replay) const;
    // A new, empty part for the form, in place of any earlier one.
    platform::File createForm(const std::string& form) const;
    void removeForm(const std::string& form) const;
    // Removes the parts of every form not named.
    void keepForms(const std::set<std::string>& names) const;

    // Removes the area once its release is installed. Every handle inside it
    // is closed first: Windows deletes no file that is open without delete
    // sharing (the area's lock), nor a directory whose entries are still
    // open. The store lock, still held, keeps every other fetch away.
    void remove(const platform::Directory& root);

private:
    std::string name_;
    const platform::Directory::Codes& codes_;
    platform::Directory directory_;
    platform::File lock_;
    platform::Directory files_;
    // The parts of compressed forms and patches, by form name.
    platform::Directory forms_;
};

}  // namespace kelvaris::update::detail
