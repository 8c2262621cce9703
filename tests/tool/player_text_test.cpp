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
    "renew_no_release", "renew_not_newest", "expires_soon", "launcher_marker"};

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

// A time refusal is told by the rule that failed: an expired release is the
// studio's to renew, and only a clock that is plainly wrong is the player's
// to correct. The codes are the same either way.
TEST(PlayerSentence, TimeRulesAreToldApart) {
    using Detail = update::Error::Detail;
    struct Case {
        std::string_view code;
        Detail detail;
        std::string_view says;  // part of the sentence
    };
    const Case cases[] = {
        // The release ran out: the clock is right.
        {"manifest_time", Detail::ManifestExpired, "release has expired"},
        // The clock is wrong.
        {"manifest_time", Detail::ManifestIssuedAhead, "date or time looks wrong"},
        {"manifest_time", Detail::ClockUnset, "date or time looks wrong"},
        {"clock_rollback", Detail::ClockBehindStore, "date or time looks wrong"},
        {"clock_rollback", Detail::ClockUnset, "date or time looks wrong"},
        {"clock", Detail::None, "date or time looks wrong"},
        // A window signed wrong is the server's release failing its check.
        {"manifest_time", Detail::ManifestWindow, "failed its security check"},
        // Without a detail neither is claimed.
        {"manifest_time", Detail::None, "or try later"},
    };
    for (const Case& c : cases) {
        const std::string_view sentence = playerSentence(c.code, c.detail);
        EXPECT_NE(sentence.find(c.says), std::string_view::npos)
            << c.code << " " << static_cast<int>(c.detail) << ": " << sentence;
    }
    // Shape rules of EachIsOnePlainLine, for the sentences only a detail reaches.
    for (const Case& c : cases) {
        const std::string_view sentence = playerSentence(c.code, c.detail);
        EXPECT_LE(sentence.size(), 80u) << sentence;
        EXPECT_TRUE(sentence.ends_with('.')) << sentence;
    }
}

// A time-out says how long it waited: this build's request time-out (the
// test configuration's is 20 seconds).
TEST(PlayerSentence, ATimeOutSaysHowLongItWaited) {
    EXPECT_EQ(playerSentence("http_timeout"),
              "The update server did not answer for 20 seconds: check your connection.");
    EXPECT_NE(playerSentence("http_timeout"), playerSentence("http_transfer"));
    // Every time-out a build may set fits one console line.
    struct Case {
        std::int32_t ms;
        std::string_view waited;
    };
    const Case cases[] = {
        {1, "1 milliseconds"},   {1999, "1999 milliseconds"}, {2000, "2 seconds"},
        {90500, "90 seconds"},   {119999, "119 seconds"},     {120000, "2 minutes"},
    };
    for (const Case& c : cases) {
        const std::string sentence = bootstrap::timedOutSentence(c.ms);
        EXPECT_NE(sentence.find(c.waited), std::string::npos) << sentence;
        EXPECT_LE(sentence.size(), 80u) << sentence;
    }
}

// The progress line shows a wait only once it lasts, and for how long.
TEST(ProgressLine, AWaitForTheServerShowsHowLongItLasts) {
    struct Case {
        std::uint64_t quietMs;
        std::string text;
    };
    const Case cases[] = {
        {0, ""},
        {2999, ""},
        {3000, ", waiting for the server: nothing for 0:03"},
        {12999, ", waiting for the server: nothing for 0:12"},
        {3723000, ", waiting for the server: nothing for 1:02:03"},
    };
    for (const Case& c : cases) EXPECT_EQ(bootstrap::waitingText(c.quietMs), c.text) << c.quietMs;
}

}  // namespace
}  // namespace kelvaris::testing
