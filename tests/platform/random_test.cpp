// The system's random source, on every system: every byte of the span is
// drawn, and no two draws are alike.
#include "platform/system.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvaris::testing {
namespace {

// Whether some 16-byte block of bytes (the last one may be shorter, but not
// below 16 bytes) still holds only `was`: left unwritten, since a drawn block
// equals it with a chance of 2^-128.
bool blockLeftAs(const std::vector<std::uint8_t>& bytes, std::uint8_t was) {
    constexpr std::size_t block = 16;
    for (std::size_t at = 0; at + block <= bytes.size(); at += block) {
        const std::size_t end = at + 2 * block > bytes.size() ? bytes.size() : at + block;
        if (std::all_of(bytes.begin() + at, bytes.begin() + end,
                        [was](std::uint8_t b) { return b == was; }))
            return true;
    }
    return false;
}

TEST(RandomBytes, FillTheWholeSpanAndDifferEachCall) {
    struct Case {
        std::size_t size;
        const char* what;
    };
    const Case cases[] = {
        // the sizes names and nonces are drawn in
        {16, "a name"},
        {32, "a key's worth"},
        // around the 256 bytes Linux always answers in one go
        {255, "just below one sure answer"},
        {257, "just above one sure answer"},
        {65536 + 7, "many pages, odd length"},
        // more than getrandom answers in one call on kernels before 5.18
        // (32 MiB - 1)
        {(std::size_t{32} << 20) + 16, "more than one call answers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drawn over two different fillings: a byte left unwritten shows as
        // a block still holding its filling.
        std::vector<std::uint8_t> first(c.size, 0x00);
        std::vector<std::uint8_t> second(c.size, 0xff);
        platform::randomBytes(first);
        platform::randomBytes(second);
        EXPECT_FALSE(blockLeftAs(first, 0x00));
        EXPECT_FALSE(blockLeftAs(second, 0xff));
        EXPECT_NE(first, second);
        EXPECT_FALSE(std::all_of(first.begin(), first.end(),
                                 [&](std::uint8_t b) { return b == first[0]; }));
    }
    // an empty span asks nothing and fails nothing
    EXPECT_NO_THROW(platform::randomBytes({}));
}

TEST(RandomBytes, HexNamesAreLowerCaseAndNeverRepeat) {
    const std::string one = platform::randomHex(16);
    const std::string two = platform::randomHex(16);
    ASSERT_EQ(one.size(), 32u);
    EXPECT_EQ(one.find_first_not_of("0123456789abcdef"), std::string::npos) << one;
    EXPECT_NE(one, two);
    EXPECT_EQ(platform::randomHex(0), "");
}

}  // namespace
}  // namespace kelvaris::testing
