// The store's state record, its lock, the clock check and the receipt.
#include <string>

#include "store/store.hpp"

namespace kelvaris::update::detail {

namespace {

constexpr const char* stateHeader = "KELVARIS-STATE-V1";

}  // namespace

std::string stateText(std::uint64_t release, const std::string& digest, std::uint64_t time) {
    return std::string(stateHeader) + "\nrelease\t" + std::to_string(release) + "\nmanifest\t" +
           digest + "\ntime\t" + std::to_string(time) + "\nend\n";
}

State loadState(const platform::Directory& root) {
    State state;
    const platform::Kind kind = root.kind(stateFileName);
    require(kind != platform::Kind::Unknown, "filesystem_status");
    if (kind == platform::Kind::Missing) return state;
    const std::string bytes = platform::readSmall(root, stateFileName, maxStateBytes);
    portableText(bytes);
    Lines lines{bytes};
    require(lines.next() == stateHeader, "state_format");
    const std::uint64_t release = number(lines.value("release"));
    std::string digest = lines.value("manifest");
    const std::uint64_t time = number(lines.value("time"));
    lines.end();
    require(release != 0 && isHash(digest) && time != 0, "state_format");
    state.release = release;
    state.time = time;
    state.digest = std::move(digest);
    state.exists = true;
    return state;
}

void replaceSmall(const platform::Directory& root, const std::string& name,
                  const std::string& text) {
    const std::string temporary = ".state-" + uniqueId();
    try {
        platform::writeNew(root, temporary, text, platform::Access::Public);
        root.publish(temporary, root, name, Existing::Replace);
    } catch (const Error& error) {
        // After a failed undo the temporary name may hold the old file: it
        // is left for whoever repairs the store.
        if (std::string_view(error.what()) != "publish_undo_failed") root.removeFile(temporary);
        throw;
    } catch (...) {
        root.removeFile(temporary);
        throw;
    }
}

void persist(const platform::Directory& root, const Manifest& m, std::uint64_t time) {
    replaceSmall(root, stateFileName, stateText(m.release(), m.digest(), time));
}

void checkTime(const State& s, const Policy& p, std::uint64_t now) {
    require(now != 0, "clock_rollback");
    require(s.time <= now || s.time - now <= p.clockSkewSeconds, "clock_rollback");
}

Result result(const fs::path& root, const Manifest& m, const Policy& p, Result::Status status) {
    Result r;
    r.status = status;
    r.release = m.release();
    r.manifestDigest = m.digest();
    r.directory = platform::nativePath(root / releasesName / releaseName(m));
    r.executable = r.directory / p.entrypoint;
    return r;
}

platform::File lockStore(const platform::Directory& root) {
    // The lock file is the store's lock for every reader of the layout; the
    // lock on the root's own handle is what no rename of the file can
    // defeat.
    platform::File lock(root, lockName, platform::File::Mode::Lock, platform::Access::Private);
    root.lockExclusive();
    return lock;
}

}  // namespace kelvaris::update::detail
