// The release servers of one fetch: the base URL and the mirrors tried after
// it, in order, each judged as the base URL is. Every byte a mirror serves
// is verified against the signed manifest, so a mirror needs no trust: a
// wrong answer from one is only a reason to ask the next. What this keeps
// for one run: which mirror served the manifest, how each has fared, and the
// most telling of the failures seen, which is the fetch's when no mirror
// serves an acceptable answer.
#pragma once

#include "fetch/controls.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::update::fetch {

// The most base URLs a source may list, the primary included.
inline constexpr std::size_t maxMirrors = 16;

// A mirror whose files failed this many times in a row in one fetch is
// asked for no more files in that fetch (while another one is healthy).
inline constexpr unsigned mirrorFailures = 3;

// How much a failure tells about the release a mirror serves, from least to
// most: it could not be reached or did not answer (a connection, a status,
// a time-out), it serves a release below the active one, or it answered
// bytes that are wrong (a signature that does not match, a manifest that
// does not verify, a file whose size or hash is not the listed one).
enum class Telling { Transport = 1, Stale = 2, WrongBytes = 3 };
Telling telling(std::string_view code) noexcept;

class Mirrors {
public:
    // Validates every base URL of source as baseUrl() does, the primary
    // first ("http_not_configured", "http_timeout_policy", "http_base_url",
    // "http_https_required"; more than maxMirrors is "http_base_url").
    explicit Mirrors(const HttpSource& source);

    std::size_t size() const noexcept { return bases_.size(); }
    // The canonical base URL of mirror m, ending in "/"; 0 is the primary.
    const std::string& base(std::size_t m) const { return bases_[m]; }

    // The mirror whose manifest the fetch adopted: its files are asked there
    // first.
    void choose(std::size_t m) noexcept { chosen_ = m; }
    std::size_t chosen() const noexcept { return chosen_; }

    // Where a file starts: the chosen mirror, or the first healthy one after
    // it (in list order, wrapping); the chosen one when none is healthy.
    std::size_t first() const noexcept;
    // Where a file that failed at its current mirror goes next: the first
    // healthy mirror after `at` (wrapping) that is not in `tried`, a set of
    // mirrors as bits; none when every healthy one was tried.
    std::optional<std::size_t> after(std::size_t at, std::uint32_t tried) const noexcept;

    void failed(std::size_t m) noexcept;
    void served(std::size_t m) noexcept;
    bool healthy(std::size_t m) const noexcept { return inARow_[m] < mirrorFailures; }

private:
    std::vector<std::string> bases_;
    std::vector<unsigned> inARow_;
    std::size_t chosen_ = 0;
};

inline std::uint32_t mirrorBit(std::size_t m) noexcept { return std::uint32_t{1} << m; }

// The failures of the mirrors asked so far: the most telling one is kept,
// the first of its kind when several tell as much, so a bad signature is
// never hidden behind a time-out, and a downgrade is the fetch's only when
// every mirror that answered serves a lower release.
class Refusals {
public:
    // Diagnoses the failure as a reason the mirror was passed over.
    void add(std::size_t mirror, const Error& error);
    // Keeps the failure without a word.
    void keep(const Error& error);
    bool empty() const noexcept { return !kept_.has_value(); }
    Telling most() const noexcept { return rank_; }
    // The most telling failure kept; only when there is one.
    const Error& kept() const { return *kept_; }
    // Throws the most telling failure kept.
    [[noreturn]] void raise() const;

private:
    std::optional<Error> kept_;
    Telling rank_ = Telling::Transport;
};

}  // namespace kelvaris::update::fetch
