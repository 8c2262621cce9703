// The one file a bootstrap too old for the server's newest release takes
// from it: its own replacement, which the release carries.
#pragma once

#include <kelvaris/http_update.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvaris::update::detail {

// A release file taken alone, verified against the signed manifest.
struct TakenFile {
    std::uint64_t release = 0;
    std::string bytes;
};

// The server's newest manifest and signature, verified with `policy` but for
// its minimum launcher version, which must be above the policy's (else the
// failure is the one the manifest gives with the policy: a manifest this
// program may install is none of this function's business, and one it
// refuses for any other reason stays refused); then the file at `path` that
// the release lists, downloaded whole into memory and checked against the
// listed size and SHA-256 ("file_hash", "file_size"). A release that lists no
// such file is "launcher_version", as before. Nothing is written, no store
// is touched: the store stays as the release before left it.
TakenFile takeReleaseFile(const Policy& policy, const HttpSource& source,
                          const FetchControls& controls, std::string_view path);

}  // namespace kelvaris::update::detail
