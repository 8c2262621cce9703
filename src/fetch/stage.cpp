// The fetch's own codes for the store's file primitives.
#include "fetch/fetch.hpp"

namespace kelvaris::update::fetch {

const platform::Directory::Codes fetchCodes{"fetch_root", "fetch_reparse", "fetch_directory",
                                            "fetch_directory", "fetch_status"};

bool present(const fs::path& path) {
    const platform::Kind kind = platform::probe(path);
    require(kind != platform::Kind::Unknown, "fetch_status");
    return kind != platform::Kind::Missing;
}

}  // namespace kelvaris::update::fetch
