// The sentences a player reads under a rejection in a console window of the
// program's own.
#include "bootstrap/bootstrap.hpp"

#include <codes.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <vector>

namespace kelvaris::testing {
namespace {

using bootstrap::playerSentence;

// The publisher's own codes, which the bootstrap never prints.
const std::set<std::string_view> publisherOnly = {
    "key_encode", "key_exists",      "key_generate",    "key_invalid", "key_permissions",
    "sign",       "payload_changed", "served_manifest", "valid_days",  "release_exists",
    "renew_no_release", "renew_not_newest", "expires_soon"};

// A code added without a sentence would leave a player with the general one.
TEST(PlayerSentence, EveryCodeTheProgramPrintsHasOneOfItsOwn) {
    const std::string_view general = playerSentence("filesystem_or_runtime");
    EXPECT_EQ(playerSentence("no such code"), general);
    for (const std::string_view code : update::detail::listedCodes) {
        if (publisherOnly.contains(code)) continue;
        EXPECT_NE(playerSentence(code), general) << code;
    }
}

// One sentence on one line of an 80-column console, in plain ASCII (the
// console's code page is not the program's), naming no code.
TEST(PlayerSentence, EachIsOnePlainLine) {
    std::vector<std::string_view> codes(std::begin(update::detail::listedCodes),
                                        std::end(update::detail::listedCodes));
    codes.push_back("filesystem_or_runtime");
    for (const std::string_view code : codes) {
        const std::string_view sentence = playerSentence(code);
        EXPECT_LE(sentence.size(), 80u) << code;
        EXPECT_TRUE(sentence.ends_with('.')) << code;
        EXPECT_EQ(sentence.find('_'), std::string_view::npos) << code;
        for (const char c : sentence) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << code;
    }
}

}  // namespace
}  // namespace kelvaris::testing
