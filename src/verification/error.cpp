// The library's single failure type and the helper every check raises through.
#include "internal.hpp"

namespace kelvaris::update {

Error::~Error() = default;

namespace detail {

void fail(const char* code) { throw Error(code); }

}  // namespace detail
}  // namespace kelvaris::update
