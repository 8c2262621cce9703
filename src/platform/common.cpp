// The parts of the platform layer that every operating system shares: they
// are built on the layer's own interface and make no system call themselves.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.hpp"
#include "base/shared.hpp"
#include "platform/internal.hpp"

namespace kelvaris::update::platform {

using detail::require;

const Directory::Codes Directory::storeCodes{"directory_root", "reparse_point", "not_directory",
                                             "directory_missing", "filesystem_status"};

Leaf splitLast(std::string_view relative) noexcept {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {{}, relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// The directory itself is opened once more when the entry lies directly in
// it, so the holder is a handle of its own either way.
std::pair<Directory, std::string_view> Directory::holder(std::string_view relative, Missing missing,
                                                         const Codes& codes) const {
    const auto [levels, name] = splitLast(relative);
    if (name.size() == relative.size()) return {child("", Missing::Fail, codes), name};
    return {child(levels, missing, codes), name};
}

std::optional<Directory> fileLevels(const Directory& directory, std::string_view relative) {
    const auto [levels, name] = splitLast(relative);
    std::optional<Directory> parent;
    if (name.size() == relative.size()) return parent;
    try {
        parent.emplace(directory.child(levels, Missing::Fail));
    } catch (const Error&) {
        detail::fail("file_open_or_lock");
    }
    return parent;
}

bool publishReplaces(const Directory& target, std::string_view name, Existing onTarget) {
    const Kind existing = target.kind(name);
    require(existing != Kind::Unknown, "filesystem_status");
    const bool replacing = existing != Kind::Missing;
    if (replacing) {
        require(existing != Kind::Link, "reparse_point");
        require(onTarget == Existing::Replace, "publish_target_exists");
        require(existing == Kind::Regular, "publish_target_exists");
    }
    return replacing;
}

bool present(const fs::path& path) {
    const Kind kind = probe(path);
    require(kind != Kind::Unknown, "filesystem_status");
    return kind != Kind::Missing;
}

void noLink(const fs::path& path) {
    const Kind kind = probe(path);
    require(kind != Kind::Missing && kind != Kind::Link && kind != Kind::Unknown,
            "reparse_point");
}

std::string readSmall(File& file, std::uint64_t limit) {
    std::array<std::uint8_t, 4096> buffer{};
    std::string bytes;
    // Room for the whole file, never beyond the limit: a text read to its end
    // is held at its own size, not at the capacity it grew to.
    bytes.reserve(static_cast<std::size_t>(std::min(file.size(), limit)));
    for (;;) {
        const std::size_t got = file.read(buffer.data(), buffer.size());
        if (got == 0) return bytes;
        require(got <= limit - bytes.size(), "file_limit");
        bytes.append(reinterpret_cast<const char*>(buffer.data()), got);
    }
}

std::string readSmall(const Directory& directory, std::string_view relative,
                      std::uint64_t limit) {
    File file(directory, relative, File::Mode::Read);
    return readSmall(file, limit);
}

std::string readSmall(const fs::path& path, std::uint64_t limit) {
    File file(path, File::Mode::Read);
    return readSmall(file, limit);
}

void writeNew(const Directory& directory, std::string_view relative, std::string_view bytes,
              Access access) {
    File file(directory, relative, File::Mode::New, access);
    file.write(bytes);
    file.flush();
}

std::string randomHex(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    randomBytes(bytes);
    return detail::hex(bytes.data(), count);
}

TemporaryDirectory::TemporaryDirectory(const Directory& parent, std::string_view prefix,
                                       Code takenCode, Access access)
    : parent_(parent.child("", Missing::Fail)), name_(std::string(prefix) + randomHex(16)) {
    if (!parent_.makeDirectory(name_, access)) {
        // A name already taken is never taken over, nor removed.
        const std::string taken = std::move(name_);
        name_.clear();
        require(parent_.kind(taken) != Kind::Directory, takenCode);
        throw fs::filesystem_error("temporary directory", parent_.path() / taken,
                                   std::make_error_code(std::errc::file_exists));
    }
    try {
        directory_ = parent_.child(name_, Missing::Fail);
    } catch (...) {
        (void)remove();  // what stays goes with the next clean-up
        throw;
    }
}

// Quietly: a caller that must know whether it is gone asks remove() first.
TemporaryDirectory::~TemporaryDirectory() {
    if (!kept_) (void)remove();
}

bool TemporaryDirectory::remove() noexcept {
    if (name_.empty() || kept_) return true;
    directory_ = Directory();
    const bool gone = parent_.removeTree(name_);
    if (gone) kept_ = true;  // nothing left to remove
    return gone;
}

Mapping::~Mapping() { unmapView(data_, size_, section_); }

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      section_(std::exchange(other.section_, noHandle)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        unmapView(data_, size_, section_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        section_ = std::exchange(other.section_, noHandle);
    }
    return *this;
}

// A scanner holds a new file for a moment: the pauses stay short, so the
// step goes on soon after the hold ends.
void retryWhileHeld(const std::function<void()>& step) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(heldRetryMilliseconds);
    for (;;) {
        try {
            step();
            return;
        } catch (const Error&) {
            if (!lastFailureHeld() || Clock::now() >= end) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace kelvaris::update::platform
