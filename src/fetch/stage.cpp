// The fetch's own codes for the store's file primitives.
#include "fetch/stage.hpp"

namespace kelvaris::update::fetch {

const platform::Directory::Codes fetchCodes{"fetch_root", "fetch_reparse", "fetch_directory",
                                            "fetch_directory", "fetch_status"};

}  // namespace kelvaris::update::fetch
