/*
 * Keeps the base URLs of a fetch in list order with a count of failures in a row for each, which
 * decides where first() and after() send a file. A success zeroes the count, so a mirror passed
 * over can become healthy again. Refusals shares no state with this: it ranks errors by telling()
 * and holds one to throw.
 */
#include "fetch/mirrors.hpp"

#include "base/diagnostics.hpp"
#include "fetch/http.hpp"

namespace kelvaris::update::fetch {

Telling telling(std::string_view code) noexcept {
    if (code == "downgrade") return Telling::Stale;
    // The mirror was not reached, or answered no body this fetch could use.
    for (const std::string_view transport :
         {"http_status", "http_transfer", "http_timeout", "http_response", "http_header_limit"})
        if (code == transport) return Telling::Transport;
    // Any code not named above lands here, so an unfamiliar failure outranks a time-out.
    return Telling::WrongBytes;
}

Mirrors::Mirrors(const HttpSource& source) {
    bases_.push_back(baseUrl(source));
    // Strictly less, as the primary takes a place: 15 mirrors make 16 bases.
    require(source.mirrorUrls.size() < maxMirrors, "http_base_url");
    HttpSource mirror = source;
    for (const std::string& url : source.mirrorUrls) {
        mirror.baseUrl = url;
        bases_.push_back(baseUrl(mirror));
    }
    inARow_.assign(bases_.size(), 0);
}

std::size_t Mirrors::first() const noexcept {
    for (std::size_t k = 0; k < size(); ++k) {
        // With 3 bases and chosen_ 2, the order is 2, 0, 1.
        const std::size_t m = (chosen_ + k) % size();
        if (healthy(m)) return m;
    }
    return chosen_;
}

std::optional<std::size_t> Mirrors::after(std::size_t at, std::uint32_t tried) const noexcept {
    for (std::size_t k = 1; k < size(); ++k) {
        const std::size_t m = (at + k) % size();
        if (healthy(m) && (tried & mirrorBit(m)) == 0) return m;
    }
    return std::nullopt;
}

void Mirrors::failed(std::size_t m) noexcept {
    // Equality, not at least, so further failures in the same row stay silent.
    if (++inARow_[m] == mirrorFailures && size() > 1)
        detail::diagnose("mirror " + bases_[m] + " is asked for no more files in this fetch");
}

void Mirrors::served(std::size_t m) noexcept { inARow_[m] = 0; }

void Refusals::add(std::size_t mirror, const Error& error) {
    detail::diagnose("mirror " + std::to_string(mirror) + " passed over: " + error.what());
    keep(error);
}

void Refusals::keep(const Error& error) {
    const Telling rank = telling(error.what());
    // The test of kept_ matters: rank_ starts at Transport, so a first transport failure would
    // otherwise be dropped.
    if (kept_ && rank <= rank_) return;
    kept_.emplace(error);
    rank_ = rank;
}

void Refusals::raise() const { throw *kept_; }

}  // namespace kelvaris::update::fetch
