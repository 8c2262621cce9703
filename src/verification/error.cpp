// The library's single failure type and the helper every check raises through.
#include "internal.hpp"

namespace kelvaris::update {

Error::~Error() = default;

namespace detail {

void fail(Code code) { throw Error(code.text()); }

}  // namespace detail
}  // namespace kelvaris::update
