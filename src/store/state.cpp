// The store's state record, its lock, the clock check and the names it uses.
#include <openssl/rand.h>

#include <array>
#include <string>

#include "store/store.hpp"

namespace kelvaris::update::detail {

namespace {

constexpr const char* stateHeader = "KELVARIS-STATE-V1";
constexpr const char* stateName = "state-v1";

}  // namespace

std::string stateText(std::uint64_t release, const std::string& digest, std::uint64_t time) {
    return std::string(stateHeader) + "\nrelease\t" + std::to_string(release) + "\nmanifest\t" +
           digest + "\ntime\t" + std::to_string(time) + "\nend\n";
}

State loadState(const fs::path& root) {
    State state;
    const fs::path file = root / stateName;
    if (!platform::present(file)) return state;
    const std::string bytes = platform::readSmall(file, maxStateBytes);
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

void persist(const fs::path& root, const Manifest& m, std::uint64_t time) {
    const fs::path temporary = root / (".state-" + uniqueId());
    try {
        platform::writeNew(temporary, stateText(m.release(), m.digest(), time), fileMode);
        platform::publish(temporary, root / stateName, true);
    } catch (...) {
        platform::removeFile(temporary);
        throw;
    }
}

void checkTime(const State& s, const Policy& p, std::uint64_t now) {
    require(now != 0, "clock_rollback");
    require(s.time <= now || s.time - now <= p.clockSkewSeconds, "clock_rollback");
}

std::string versionName(std::uint64_t release, const std::string& digest) {
    return std::to_string(release) + "-" + digest;
}

std::string versionName(const Manifest& m) { return versionName(m.release(), m.digest()); }

std::string uniqueId() {
    std::array<unsigned char, 16> bytes{};
    require(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1, "crypto_random");
    return hex(bytes.data(), bytes.size());
}

Result result(const fs::path& root, const Manifest& m, const Policy& p, Result::Status status) {
    Result r;
    r.status = status;
    r.release = m.release();
    r.manifestDigest = m.digest();
    r.directory = platform::nativePath(root / "releases" / versionName(m));
    r.executable = r.directory / p.entrypoint;
    return r;
}

platform::File lockStore(const fs::path& root) {
    return platform::File(root / "updater.lock", platform::File::Mode::Lock, 0600);
}

}  // namespace kelvaris::update::detail
