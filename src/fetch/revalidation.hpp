// The active release's manifest, asked for again only when it changed.
#pragma once

#include "fetch/http.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvaris::update::fetch {

// The active release's manifest and signature as the store holds them, with
// the validators the server gave when it last sent that manifest.
struct HeldManifest {
    std::string bytes;
    std::vector<std::uint8_t> signature;
    Validators validators;
};
// What the store at privateRoot holds for the manifest at manifestUrl; none
// without a record of validators for its active release and that URL, or
// when anything of it cannot be read. Read without the store lock: the files
// involved are only ever replaced whole, and whatever it answers is verified
// again as an answer of the server would be.
std::optional<HeldManifest> heldManifest(const fs::path& privateRoot,
                                         const std::string& manifestUrl) noexcept;
// Records, under the store lock, the validators the server gave for the
// manifest at manifestUrl, which is the active release's (digest); empty
// validators remove the record. Best effort: without a record the next fetch
// asks for the whole manifest.
void rememberValidators(const platform::Directory& root, const std::string& manifestUrl,
                        const std::string& digest, const Validators& validators) noexcept;

}  // namespace kelvaris::update::fetch
