// Local files of the fetch.
#pragma once

#include "fetch/controls.hpp"

namespace kelvaris::update::fetch {

// Local files of the fetch: the store's primitives with the fetch's own codes
// for a directory chain ("fetch_root", "fetch_reparse", "fetch_directory",
// "fetch_status"); links are never followed.
extern const platform::Directory::Codes fetchCodes;

}  // namespace kelvaris::update::fetch
