// The release store as the layers above it use it (the fetch, the programs):
// a hold of the store lock, the active release read back, an update of the
// store to a verified release, the records the store keeps for them, and
// what support is told of a store.
// Nothing else of src/store/ is included from outside it.
#pragma once

#include "store/inspection.hpp"
#include "store/layout.hpp"
#include "store/read_back.hpp"
#include "store/session.hpp"
#include "store/store_update.hpp"
#include "store/trust_root_store.hpp"
