// Path rules, policy validation, number and digest syntax, the line reader
// and SHA-256.
#include "base/shared.hpp"
#include "verification/paths.hpp"
#include "verification/text.hpp"
#include "support/test_support.hpp"
#include "verification/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kelvaris::testing {
namespace {

using namespace update::detail;

// One row of a yes-or-no table, shared by three tests: the loops hand path to safePath, allowed or
// token and compare the answer with safe. In the last two tests safe therefore means allowed or
// well-formed, not safePath's verdict, so a row can't be copied from one table to another without
// thought.
struct PathCase {
    std::string path;
    bool safe;
};

// Rows come in near pairs that fix each limit: 240 characters pass and 241 fail, a leading dot
// passes and a trailing one fails. Device names are judged per folder level and by what stands
// before the first dot, so "aux.tar.gz" and "A/CON.txt" are refused. COM and LPT count only with
// exactly one digit: "com0" is refused, "com10" and "data/COM/x" pass.
TEST(SafePath, AcceptsOnlyPortableReleasePaths) {
    const std::vector<PathCase> cases = {
        // accepted
        {"a", true},
        {"data/maps/a+b_c-d.e f", true},
        {std::string(240, 'x'), true},
        {".hidden", true},
        {"a b.c.d", true},
        {"console", true},
        {"com10", true},
        {"lpt", true},
        {"nul1", true},
        {"comx", true},
        {"data/COM/x", true},
        // length and separators
        {"", false},
        {std::string(241, 'x'), false},
        {"a/", false},
        {"/a", false},
        {"a//b", false},
        {"a/./b", false},
        {"a/../b", false},
        {".", false},
        {"..", false},
        // component ends and bytes
        {"a/b ", false},
        {"a/ b", false},
        {"a/b.", false},
        {"a\\b", false},
        {"a:b", false},
        {"a*b", false},
        {"a?b", false},
        {"a\"b", false},
        {"a<b", false},
        {"a|b", false},
        {"a\tb", false},
        {std::string("a\x01") + "b", false},
        {"caf\xc3\xa9", false},
        {"\x80", false},
        // reserved device names, any case, any extension
        {"CON", false},
        {"Con.txt", false},
        {"aux.tar.gz", false},
        {"A/CON.txt", false},
        {"x/Lpt9", false},
        {"LPT1.log", false},
        {"com0", false},
        {"prn", false},
        {"nul.x", false},
    };
    for (const PathCase& row : cases) {
        // The trace names the row in a failure message; without it every row would fail at the
        // same source line with nothing to tell them apart.
        SCOPED_TRACE("path '" + row.path + "'");
        EXPECT_EQ(safePath(row.path), row.safe);
    }
}

TEST(Allowed, ExactPathsThenPrefixesCaseSensitive) {
    // The policy is left as default-constructed, so this table also pins the built-in path lists:
    // changing those defaults can break rows here. "data/x.bin" passes while "datax/y" and bare
    // "data" do not, because the slash belongs to the prefix.
    const Policy policy;
    const std::vector<PathCase> cases = {
        {"config.ini", true},        {"pellgard_gl_x64.exe", true},
        {"data/x.bin", true},        {"licenses/LICENSE-zlib.txt", true},
        {"modules/a/b.lua", true},   {"Config.ini", false},
        {"DATA/x.bin", false},       {"datax/y", false},
        {"bin/x.dll", false},        {"data", false},
    };
    for (const PathCase& row : cases) {
        SCOPED_TRACE("path '" + row.path + "'");
        EXPECT_EQ(allowed(policy, row.path), row.safe);
    }
}

TEST(Token, LettersDigitsUnderscoreDash) {
    // The length limit is pinned from both sides, 64 and 65. The last row is one accented letter
    // in UTF-8, refused because letters here means ASCII letters.
    const std::vector<PathCase> cases = {
        {"k1", true},       {"A_b-9", true},   {std::string(64, 'a'), true},
        {"", false},        {std::string(65, 'a'), false},
        {"key.1", false},   {"a b", false},    {"a/b", false},
        {"\xc3\xa9", false},
    };
    for (const PathCase& row : cases) {
        SCOPED_TRACE("token '" + row.path + "'");
        EXPECT_EQ(token(row.path), row.safe);
    }
}

TEST(Fold, EqualAndHashedAlikeOnlyApartFromAsciiLetterCase) {
    EXPECT_TRUE(equalFolded("AZaz09_-./", "azAZ09_-./"));
    // The explicit length 3 keeps the zero byte and the letter after it in the view; built from
    // the bare literal it would stop after one character and never compare the B.
    EXPECT_TRUE(equalFolded(std::string_view("A\0B", 3), std::string_view("a\0b", 3)));
    EXPECT_FALSE(equalFolded("a", "a "));
    // These are the UTF-8 forms of one accented letter in upper and lower case. Their last bytes
    // differ by 0x20, just as ASCII cases do, so a fold that ignored the high bit would wrongly
    // match them.
    EXPECT_FALSE(equalFolded("\xC3\x89", "\xC3\xA9"));
    // Every byte value, in a whole eight-byte word and in the tail that
    // follows one: two bytes hash alike exactly when they are the same
    // letter in either case. Bytes above 0x7F whose low bits spell a letter
    // stay apart from their neighbours 0x20 away.
    const auto lowered = [](int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    // The text has 11 bytes: index 3 lies in the first eight and index 9 in the three left over.
    // Shortening the text or moving an index could leave one of the two paths untested.
    for (const std::size_t at : {std::size_t{3}, std::size_t{9}}) {
        std::vector<std::uint64_t> hashes;
        for (int c = 0; c < 256; ++c) {
            std::string text = "Data/Map/Xy";
            text[at] = static_cast<char>(c);
            // Pushed in order of c, so the index into hashes is the byte value itself, which the
            // pair loop below relies on.
            hashes.push_back(foldedHash(text));
        }
        // Compares all 65536 ordered pairs and reports only the mismatches. For example 75 and 107
        // (K and k) must hash alike, while 203 and 235, the same bits with the high bit set, must
        // not.
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b)
                if ((hashes[a] == hashes[b]) != (lowered(a) == lowered(b)))
                    ADD_FAILURE() << "bytes " << a << " and " << b << " at " << at;
    }
    // A trailing zero byte must change the hash, so a tail padded with zeros is not enough unless
    // the length counts too.
    EXPECT_NE(foldedHash("ab"), foldedHash(std::string_view("ab\0", 3)));
}

// One change to a policy that otherwise passes, and the code checkPolicy must then give; an empty
// code means the policy is accepted.
struct PolicyCase {
    std::string name;
    std::function<void(Policy&)> edit;
    std::string code;
};

// Rows that break two rules at once prove the order of the steps; the others break at most one, so
// their code can come from no other rule.
TEST(CheckPolicy, FirstFailingRuleDecides) {
    const KeyPair key;
    const std::vector<PolicyCase> cases = {
        {"one key", [](Policy&) {}, ""},
        {"default policy has no keys", [](Policy& p) { p.keys.clear(); }, "no_trusted_keys"},
        // step 1: "policy"
        {"product not a token", [](Policy& p) { p.product = "a b"; }, "policy"},
        {"empty channel", [](Policy& p) { p.channel = ""; }, "policy"},
        {"platform with dot", [](Policy& p) { p.platform = "win.x"; }, "policy"},
        {"launcher feature too long",
         [](Policy& p) { p.launcherFeature = std::string(65, 'f'); }, "policy"},
        {"entrypoint in folder", [](Policy& p) { p.entrypoint = "bin/client.exe"; }, ""},
        {"entrypoint backslash", [](Policy& p) { p.entrypoint = "bin\\client.exe"; }, "policy"},
        {"entrypoint absolute", [](Policy& p) { p.entrypoint = "/client.exe"; }, "policy"},
        {"entrypoint trailing dot", [](Policy& p) { p.entrypoint = "client.exe."; }, "policy"},
        {"minimum release 0", [](Policy& p) { p.minimumRelease = 0; }, "policy"},
        {"launcher version 0", [](Policy& p) { p.launcherVersion = 0; }, "policy"},
        {"skew 3600", [](Policy& p) { p.clockSkewSeconds = 3600; }, ""},
        {"skew 3601", [](Policy& p) { p.clockSkewSeconds = 3601; }, "policy"},
        {"policy before keys",
         [](Policy& p) {
             // Breaks the key count as well as the product rule; the expected "policy" shows that
             // the product is looked at first.
             p.keys.clear();
             p.product = "";
         },
         "policy"},
        // step 2: key count
        {"8 keys",
         [](Policy& p) {
             // Counting starts at 2 because the policy already holds k1: seven more make 8, the
             // highest count accepted.
             for (int i = 2; i <= 8; ++i) p.keys.push_back({"k" + std::to_string(i), {}});
         },
         ""},
        {"9 keys",
         [](Policy& p) {
             // Eight more make 9, one too many. The ids are all distinct and well-formed, so only
             // the count can be at fault.
             for (int i = 2; i <= 9; ++i) p.keys.push_back({"k" + std::to_string(i), {}});
         },
         "no_trusted_keys"},
        // step 3: key ids
        {"repeated id", [](Policy& p) { p.keys.push_back({"k1", {}}); }, "policy_keys"},
        {"ids differ in case", [](Policy& p) { p.keys.push_back({"K1", {}}); }, ""},
        {"id with dot", [](Policy& p) { p.keys[0].id = "key.1"; }, "policy_keys"},
        {"id of 64", [](Policy& p) { p.keys[0].id = std::string(64, 'k'); }, ""},
        {"id of 65", [](Policy& p) { p.keys[0].id = std::string(65, 'k'); }, "policy_keys"},
        {"keys before paths",
         [](Policy& p) {
             // An empty id and an unsafe path together: the id must be reported, as keys are
             // checked before paths.
             p.keys[0].id = "";
             p.exactPaths.push_back("a//b");
         },
         "policy_keys"},
        // steps 4 and 5: paths
        {"duplicate exact paths", [](Policy& p) { p.exactPaths.push_back("LICENSE"); }, ""},
        {"unsafe exact path", [](Policy& p) { p.exactPaths.push_back("a/../b"); },
         "policy_paths"},
        {"nested prefix", [](Policy& p) { p.pathPrefixes.push_back("data/maps/"); }, ""},
        {"prefix without slash", [](Policy& p) { p.pathPrefixes.push_back("data"); },
         "policy_paths"},
        {"absolute prefix", [](Policy& p) { p.pathPrefixes.push_back("/data/"); },
         "policy_paths"},
        {"double slash prefix", [](Policy& p) { p.pathPrefixes.push_back("data//"); },
         "policy_paths"},
        {"reserved prefix", [](Policy& p) { p.pathPrefixes.push_back("con/"); },
         "policy_paths"},
        {"prefix ending in space", [](Policy& p) { p.pathPrefixes.push_back("a b /"); },
         "policy_paths"},
        {"empty prefix", [](Policy& p) { p.pathPrefixes.push_back(""); }, "policy_paths"},
    };
    for (const PolicyCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so one row's edit can't leak into the next.
        Policy policy = policyFor(key);
        row.edit(policy);
        // Taken after the edit, so the comparison below shows that the check itself leaves
        // exactPaths alone: the duplicate "LICENSE" is neither dropped nor sorted away.
        const Policy before = policy;
        EXPECT_EQ(codeOf([&] { checkPolicy(policy); }), row.code);
        EXPECT_EQ(policy.exactPaths, before.exactPaths);
    }
}

// Refused rows carry value 0, which is what the test's variable still holds when number throws
// before the assignment.
struct NumberCase {
    std::string text;
    std::string code;
    std::uint64_t value;
};

// The largest value, 2^64 - 1, has 20 digits, and so do two of the refused rows. Length alone
// can't decide, so overflow has to be caught in the arithmetic; 2^64 itself would wrap round to 0.
TEST(Number, CanonicalUnsigned64) {
    const std::vector<NumberCase> cases = {
        {"0", "", 0},
        {"7", "", 7},
        {"42", "", 42},
        {"18446744073709551615", "", 18446744073709551615ull},
        {"", "integer", 0},
        {"007", "integer", 0},
        {"00", "integer", 0},
        {"18446744073709551616", "integer", 0},
        {"99999999999999999999", "integer", 0},
        {"100000000000000000000", "integer", 0},
        {"+1", "integer", 0},
        {"-1", "integer", 0},
        {" 1", "integer", 0},
        {"1 ", "integer", 0},
        {"1a", "integer", 0},
        {"0x1", "integer", 0},
    };
    for (const NumberCase& row : cases) {
        SCOPED_TRACE("number '" + row.text + "'");
        std::uint64_t value = 0;
        EXPECT_EQ(codeOf([&] { value = number(row.text); }), row.code);
        EXPECT_EQ(value, row.value);
    }
}

TEST(IsHash, SixtyFourLowerCaseHexDigits) {
    const std::string good = sha256Hex("x");
    EXPECT_TRUE(isHash(good));
    EXPECT_TRUE(isHash(std::string(64, '0')));
    EXPECT_FALSE(isHash(good.substr(1)));
    EXPECT_FALSE(isHash(good + "0"));
    EXPECT_FALSE(isHash(std::string(64, 'A')));
    EXPECT_FALSE(isHash(std::string(64, 'g')));
    // the bytes just outside both ranges, last in the text
    for (char outside : {'/', ':', '`', 'g', '\0', '\xb0'}) {
        SCOPED_TRACE(static_cast<int>(outside));
        // Dropping one digit and adding one byte keeps the length at 64, so only the byte can
        // cause the refusal. 0xb0 is the digit 0 with the high bit set, which catches a test that
        // masks that bit.
        EXPECT_FALSE(isHash(good.substr(1) + outside));
    }
    EXPECT_TRUE(isHash("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(isHash(""));
}

TEST(PortableText, TabLineFeedAndPrintableOnly) {
    EXPECT_EQ(codeOf([] { portableText("a\tb\n ~"); }), "");
    // The zero byte needs the count-and-character constructor, since a string made from a literal
    // would end before it. 0x1f and 0x7f sit just outside the printable range from space to tilde.
    for (const std::string& bad : {std::string("\r"), std::string(1, '\0'), std::string("\x7f"),
                                  std::string("\x80"), std::string("\xff"), std::string("\x1f")}) {
        // Through unsigned char, 0xff is traced as 255 and not as a negative number where char is
        // signed.
        SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(bad[0])));
        EXPECT_EQ(codeOf([&] { portableText("ok" + bad + "\n"); }), "format_ascii");
    }
}

// read drives the reader over text and may hold expectations of its own; code is what the whole
// run must end with, empty when nothing is thrown.
struct LinesCase {
    std::string name;
    std::string text;
    std::function<void(Lines&)> read;
    std::string code;
};

TEST(Lines, FieldsAndEnd) {
    const std::vector<LinesCase> cases = {
        {"value", "name\tv\n", [](Lines& l) { EXPECT_EQ(l.value("name"), "v"); }, ""},
        {"empty value", "name\t\n", [](Lines& l) { EXPECT_EQ(l.value("name"), ""); }, ""},
        {"no tab", "name\n", [](Lines& l) { l.value("name"); }, "format_field"},
        {"other name", "names\tv\n", [](Lines& l) { l.value("name"); }, "format_field"},
        {"space for tab", "name v\n", [](Lines& l) { l.value("name"); }, "format_field"},
        {"inner tab", "name\ta\tb\n", [](Lines& l) { l.value("name"); }, "format_field"},
        {"unterminated", "name\tv", [](Lines& l) { l.value("name"); }, "format_line"},
        {"past the end", "a\n",
         [](Lines& l) {
             l.next();
             // The first call takes the only line; this one finds no text left, which gives the
             // same code as a line without its line feed.
             l.next();
         },
         "format_line"},
        {"end", "end\n", [](Lines& l) { l.end(); }, ""},
        {"end unterminated", "end", [](Lines& l) { l.end(); }, "format_line"},
        {"bytes after end", "end\n\n", [](Lines& l) { l.end(); }, "format_end"},
        {"not end", "ends\n", [](Lines& l) { l.end(); }, "format_end"},
    };
    for (const LinesCase& row : cases) {
        SCOPED_TRACE(row.name);
        Lines lines{row.text};
        EXPECT_EQ(codeOf([&] { row.read(lines); }), row.code);
    }
}

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(update::sha256(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(update::sha256("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes leave no room in a 64-byte block for the end marker and the 8-byte length, so the
    // padding spills into a second block.
    EXPECT_EQ(update::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Exactly 15625 full blocks, so the padding takes a block of its own.
    EXPECT_EQ(update::sha256(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, StreamedDigestMatchesOneShot) {
    const std::string text(70000, 'q');
    Sha256 context;
    // 12345 is 192 blocks and 57 bytes, so the second update must continue a partly filled block.
    // The two calls also use different overloads, text here and bytes next.
    ASSERT_TRUE(context.update(std::string_view(text).substr(0, 12345)));
    const auto* rest = reinterpret_cast<const std::uint8_t*>(text.data()) + 12345;
    ASSERT_TRUE(context.update(std::span(rest, text.size() - 12345)));
    // the hash moves with its context; the one left behind has none
    Sha256 moved = std::move(context);
    // A context without a hash fails in two ways: update answers false, while finish throws.
    EXPECT_FALSE(context.update(std::string_view("x")));
    EXPECT_EQ(codeOf([&] { (void)context.finish(); }), "crypto_digest");
    EXPECT_EQ(moved.finish(), update::sha256(text));
    // 0x00 and 0x0f show that leading zeros are kept, 0xa0 and 0xff that the letters are lower
    // case.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex(bytes, 4), "000fa0ff");
}

}  // namespace
}  // namespace kelvaris::testing
