// Signed manifest verification: each row is one mutation of a valid manifest,
// signed afresh with a test key, and the code it must raise.
#include "verification/manifest.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvaris::testing {
namespace {

using update::verifyManifest;

// The clock handed to the verifier is this constant, so the time rows give the same result
// whenever the tests run.
constexpr std::uint64_t now = ManifestText::now;
// Verification looks for this path as the entrypoint: moving it under data/ in a row below raises
// "missing_entrypoint".
const std::string client = "pellgard_gl_x64.exe";
// A well-formed digest of no particular content. It will do here because verification judges the
// manifest text and reads no listed file.
const std::string zeros(64, '0');

// Rows below depend on this exact shape: two entries, the client at files[0] and data/a.bin at
// files[1]. Only data/a.bin has size 1, so replacing "file\t1\t" touches its line alone; the
// client's 12 bytes give "file\t12\t".
ManifestText base() {
    ManifestText m;
    m.add(client, "client bytes").add("data/a.bin", "a");
    return m;
}

// The edit runs before the text is written, so the "files" count follows any entries it adds or
// removes. For a count that disagrees with the entries, edit the finished text with replaced()
// instead.
std::string edited(const std::function<void(ManifestText&)>& edit) {
    ManifestText m = base();
    edit(m);
    return m.text();
}

// The valid text with every occurrence of `from` replaced by `to`.
std::string replaced(const std::string& from, const std::string& to) {
    // If `from` does not occur, the valid text comes back unchanged, and a row that expects a code
    // then fails.
    std::string text = base().text();
    // The search resumes after the inserted text. Turning "\n" into "\r\n" at offset 18 leaves the
    // line feed at 19 and goes on from 20; going on from 19 would find that line feed again and
    // never end.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Files of the given sizes next to an empty client, for the limit rows.
std::string sized(const std::vector<std::uint64_t>& sizes) {
    // Starts from an empty manifest rather than base(), so that the given sizes are the whole
    // total.
    ManifestText m;
    // The entrypoint must be listed or even the rows within the limits would fail; at size 0 it
    // adds nothing to the total.
    m.add(client, "");
    // The index in the name keeps the paths distinct, so no duplicate can hide the limit under
    // test.
    for (std::size_t i = 0; i < sizes.size(); ++i)
        m.files.push_back({"data/big" + std::to_string(i), sizes[i], zeros});
    return m.text();
}

// Files of the largest size adding up to exactly the total limit, then one
// of `last` bytes.
std::string atTotal(std::uint64_t last) {
    using update::maxFileBytes, update::maxTotalBytes;
    // As many full-size files as fit. With a total of 10 and a file limit of 4, the sizes would be
    // 4, 4, then 2 from the next line, then `last`.
    std::vector<std::uint64_t> sizes(maxTotalBytes / maxFileBytes, maxFileBytes);
    // The remainder is smaller than the file limit, so no single entry breaks that rule and only
    // the total can raise "file_limit".
    if (maxTotalBytes % maxFileBytes != 0) sizes.push_back(maxTotalBytes % maxFileBytes);
    sizes.push_back(last);
    return sized(sizes);
}

// The valid text with one more (raw) entry line counted in "files".
std::string withEntryLine(const std::string& line) {
    // The count has to grow with the added line. If it stayed at 2, the line would stand where the
    // end line is expected and raise "format_end" whatever it holds.
    std::string text = base().text();
    // 8 is the length of "files\t2\n"; it must change together with the number of files in base().
    text.replace(text.find("files\t2\n"), 8, "files\t3\n");
    // The search runs from the back to reach the closing line, whose four characters are replaced
    // by the new entry and a fresh end line.
    text.replace(text.rfind("end\n"), 4, line + "\nend\n");
    return text;
}

// An empty code means that the manifest must be accepted.
struct Case {
    std::string name;
    std::string manifest;
    std::string code;
};

// GoogleTest builds a new fixture for each test, so a test may change policy without affecting the
// others.
class ManifestTest : public ::testing::Test {
protected:
    // Must stay declared above policy: members are initialised in order of declaration, and
    // policyFor reads this key.
    KeyPair key;
    Policy policy = policyFor(key);

    // The code of verifyManifest, which the verification that keeps no
    // entry (the verify command's) must raise too, or neither raises one.
    std::string verdict(const std::string& manifest) {
        // Signing the text as given, faults included, gets it past the signature check, so the
        // code that comes back is about the content.
        const std::vector<std::uint8_t> signature = key.sign(manifest);
        const std::string code =
            codeOf([&] { verifyManifest(manifest, signature, policy, now); });
        // A mismatch is recorded without stopping, and the caller still gets the first code to
        // compare with its row. The two verifications must agree both on the code and on
        // accepting.
        EXPECT_EQ(codeOf([&] { update::detail::verifyOnly(manifest, signature, policy, now); }),
                  code);
        return code;
    }
};

// Most rows break one rule. A few break two on purpose, and the code they expect fixes which check
// comes first; reordering checks in the verifier shows up there.
TEST_F(ManifestTest, EachMutationHasItsCode) {
    const std::string valid = base().text();
    // Without the last line feed the end line is not a complete line, which is "format_line" and
    // not "format_end".
    const std::string tailless = valid.substr(0, valid.size() - 1);
    // Rows made with edited() change field values and keep the layout intact; rows made with
    // replaced() or withEntryLine() reach faults in the raw text, such as a wrong count, a missing
    // tab or a leading zero.
    const std::vector<Case> cases = {
        {"valid", valid, ""},
        // character set and lines
        {"CR LF line ends", replaced("\n", "\r\n"), "format_ascii"},
        {"byte 128 in a value", replaced("kelvaris772", "kelvaris\x80"), "format_ascii"},
        {"no line feed at all", std::string("KELVARIS-UPDATE-V1 and no line feed"),
         "format_line"},
        {"only the magic line", std::string("KELVARIS-UPDATE-V1\n"), "format_line"},
        {"other magic", replaced("KELVARIS-UPDATE-V1", "KELVARIS-UPDATE-V2"), "format_magic"},
        {"magic with trailing space", replaced("KELVARIS-UPDATE-V1", "KELVARIS-UPDATE-V1 "),
         "format_magic"},
        // fields
        {"fields swapped", replaced("product\tkelvaris772\nchannel\tprivate-antibot-v1\n",
                                    "channel\tprivate-antibot-v1\nproduct\tkelvaris772\n"),
         "format_field"},
        {"blank line", replaced("KELVARIS-UPDATE-V1\n", "KELVARIS-UPDATE-V1\n\n"),
         "format_field"},
        {"name = value", replaced("product\tkelvaris772", "product = kelvaris772"),
         "format_field"},
        {"inner tab", edited([](ManifestText& m) { m.channel += "\tx"; }), "format_field"},
        {"missing field", replaced("platform\twindows-x86_64\n", ""), "format_field"},
        {"product", edited([](ManifestText& m) { m.product = "kelvaris773"; }), "product"},
        {"empty product", edited([](ManifestText& m) { m.product = ""; }), "product"},
        {"channel", edited([](ManifestText& m) { m.channel = "Private-antibot-v1"; }),
         "channel"},
        {"platform", edited([](ManifestText& m) { m.platform = "linux-x86_64"; }), "platform"},
        {"key id not trusted", edited([](ManifestText& m) { m.keyId = "k9"; }), "key_id"},
        // release and launcher
        {"release 007", edited([](ManifestText& m) { m.release = "007"; }), "integer"},
        {"release 0", edited([](ManifestText& m) { m.release = "0"; }),
         "below_minimum_release"},
        {"largest release",
         edited([](ManifestText& m) { m.release = "18446744073709551615"; }), ""},
        {"release above 64 bits",
         edited([](ManifestText& m) { m.release = "18446744073709551616"; }), "integer"},
        {"release of 21 digits",
         edited([](ManifestText& m) { m.release = "100000000000000000000"; }), "integer"},
        {"minimum launcher 0", edited([](ManifestText& m) { m.minimumLauncher = "0"; }),
         "launcher_version"},
        {"minimum launcher 2", edited([](ManifestText& m) { m.minimumLauncher = "2"; }),
         "launcher_version"},
        {"launcher feature",
         edited([](ManifestText& m) { m.launcherFeature = "native-approved-code-v2"; }),
         "launcher_feature"},
        // time rule (policy skew 300)
        {"issued at the skew limit",
         edited([](ManifestText& m) { m.issued = std::to_string(now + 300); }), ""},
        {"issued beyond the skew",
         edited([](ManifestText& m) { m.issued = std::to_string(now + 301); }),
         "manifest_time"},
        {"issued long ago", edited([](ManifestText& m) { m.issued = "1"; }), ""},
        {"issued 0", edited([](ManifestText& m) { m.issued = "0"; }), "manifest_time"},
        {"issued equals expires",
         edited([](ManifestText& m) { m.issued = m.expires; }), "manifest_time"},
        {"expires now", edited([](ManifestText& m) { m.expires = std::to_string(now); }),
         "manifest_time"},
        {"expires a second from now",
         edited([](ManifestText& m) { m.expires = std::to_string(now + 1); }), ""},
        {"expires read before the time rule",
         edited([](ManifestText& m) {
             // An issue time of 0 alone is "manifest_time", as a row above shows. Expecting
             // "integer" here proves that both numbers are parsed before either is judged.
             m.issued = "0";
             m.expires = "soon";
         }),
         "integer"},
        // file count and entry lines
        {"no files", edited([](ManifestText& m) { m.files.clear(); }), "file_count"},
        {"8193 files", replaced("files\t2\n", "files\t8193\n"), "file_count"},
        {"more entries than counted", replaced("files\t2\n", "files\t1\n"), "format_end"},
        {"fewer entries than counted", replaced("files\t2\n", "files\t3\n"), "entry_format"},
        {"entry not starting with file", replaced("file\t1\t", "File\t1\t"), "entry_format"},
        {"entry without size tab", withEntryLine("file\t1"), "entry_format"},
        {"entry without path tab", withEntryLine("file\t1\t" + zeros), "entry_format"},
        {"entry of a bare file tab", withEntryLine("file\t"), "entry_format"},
        {"entry of four bytes", withEntryLine("file"), "entry_format"},
        {"size with leading zero", replaced("file\t1\t", "file\t01\t"), "integer"},
        {"empty size", replaced("file\t1\t", "file\t\t"), "integer"},
        {"upper-case digest",
         edited([](ManifestText& m) { m.files[1].sha256 = std::string(64, 'A'); }),
         "missing_or_invalid_hash"},
        {"digest of 63",
         edited([](ManifestText& m) { m.files[1].sha256.pop_back(); }),
         "missing_or_invalid_hash"},
        {"empty digest", edited([](ManifestText& m) { m.files[1].sha256 = ""; }),
         "missing_or_invalid_hash"},
        {"digest checked before size",
         edited([](ManifestText& m) {
             // Both the digest and the size of this entry are wrong; the digest's code must win.
             m.files[1] = {"data/a.bin", update::maxFileBytes + 1, "x"};
         }),
         "missing_or_invalid_hash"},
        // limits: sizes are only numbers here
        {"file of the largest size", sized({update::maxFileBytes}), ""},
        {"file one byte larger", sized({update::maxFileBytes + 1}), "file_limit"},
        {"size above 64 bits", replaced("file\t1\t", "file\t18446744073709551616\t"),
         "integer"},
        {"total exactly at the limit", atTotal(0), ""},
        {"total one byte over", atTotal(1), "file_limit"},
        {"size checked before path",
         edited([](ManifestText& m) {
             // The path lies outside the allowed ones and the size is one over the limit; the
             // size's code must win.
             m.files.push_back({"bin/x", update::maxFileBytes + 1, zeros});
         }),
         "file_limit"},
        // paths
        {"path not allowed", edited([](ManifestText& m) { m.add("bin/x.dll", ""); }),
         "path_rejected"},
        {"unsafe path", edited([](ManifestText& m) { m.add("data/../init.lua", ""); }),
         "path_rejected"},
        {"path with a tab", edited([](ManifestText& m) { m.add("data/a\tb", ""); }),
         "path_rejected"},
        {"entrypoint case differs",
         edited([](ManifestText& m) { m.add("Pellgard_gl_x64.exe", ""); }), "path_rejected"},
        {"empty file", edited([](ManifestText& m) { m.add("data/empty", ""); }), ""},
        {"case duplicates", edited([](ManifestText& m) {
             // Either path would pass alone. They collide because paths are compared without
             // regard to letter case.
             m.add("data/a.txt", "").add("data/A.txt", "");
         }),
         "duplicate_path"},
        {"exact duplicates", edited([](ManifestText& m) { m.add("data/a.bin", "b"); }),
         "duplicate_path"},
        {"client only under data", edited([](ManifestText& m) {
             // The new path is itself allowed, so nothing fails until the entrypoint is looked
             // for; a file of the same name in another directory does not count.
             m.files[0].path = "data/pellgard_gl_x64.exe";
         }),
         "missing_entrypoint"},
        {"file then directory",
         edited([](ManifestText& m) { m.add("data/x", "").add("data/x/y", ""); }),
         "file_directory_conflict"},
        {"directory then file",
         edited([](ManifestText& m) { m.add("data/x/y", "").add("data/x", ""); }),
         "file_directory_conflict"},
        {"conflict ignoring case",
         edited([](ManifestText& m) { m.add("data/x", "").add("data/X/y/z", ""); }),
         "file_directory_conflict"},
        {"conflict below a directory shared with the previous path",
         edited([](ManifestText& m) {
             // The second path shares data/x with the first but brings in a new directory,
             // data/x/b. That directory has to be remembered for the third path, a file of the
             // same name, to be caught.
             m.add("data/x/a", "").add("data/x/b/c", "").add("data/x/b", "");
         }),
         "file_directory_conflict"},
        {"previous path shares only a name prefix",
         edited([](ManifestText& m) {
             // The texts data/xy/a and data/x/b agree as far as "data/x", yet the two lie in
             // different directories. Treating that common text as a shared directory would lose
             // data/x and miss the conflict with the file data/x.
             m.add("data/xy/a", "").add("data/x/b", "").add("data/x", "");
         }),
         "file_directory_conflict"},
        {"shared directory is fine",
         edited([](ManifestText& m) { m.add("data/x/a", "").add("data/x/b", ""); }), ""},
        // end line
        {"no final line feed", tailless, "format_line"},
        {"blank line after end", valid + "\n", "format_end"},
        {"bytes after end", valid + "x", "format_end"},
        {"end misspelt", replaced("end\n", "END\n"), "format_end"},
    };
    for (const Case& row : cases) {
        // The assertions sit on lines that all rows share, so this name is what tells which row
        // failed.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(verdict(row.manifest), row.code);
    }
}

// Every time rule fails "manifest_time" and says which rule it was, so that
// an expired release is not reported as a wrong clock. A manifest read back
// from a store is held to every rule but its expiry.
TEST_F(ManifestTest, EachTimeRuleNamesItself) {
    using Detail = update::Error::Detail;
    // Offer goes through verifyManifest and Stored through verifyStored.
    enum class Read { Offer, Stored };
    struct TimeCase {
        std::string name;
        std::uint64_t issued;
        std::uint64_t expires;
        // Given for each row apart from the signed times; 0 stands for a clock that has not been
        // set.
        std::uint64_t clock;
        Read read;
        // Holds code and detail; an empty one means that the manifest is accepted.
        Failure expected;
    };
    // All four failures carry the same code, so only the detail tells them apart, and a test of
    // the code alone would not notice a mix-up.
    const Failure expired{"manifest_time", Detail::ManifestExpired};
    const Failure ahead{"manifest_time", Detail::ManifestIssuedAhead};
    const Failure window{"manifest_time", Detail::ManifestWindow};
    const Failure unset{"manifest_time", Detail::ClockUnset};
    // Some rows would fit two details and fix their order. Issued at now - 10 and expiring at now
    // - 20 has also expired, but must be reported as a bad window. Expiry is exclusive: a manifest
    // that expires at the clock's own second is already too old.
    const TimeCase cases[] = {
        // the release ran out
        {"expires now", now - 60, now, now, Read::Offer, expired},
        {"expired long ago", 100, 200, now, Read::Offer, expired},
        {"expired, read back from a store", 100, 200, now, Read::Stored, {}},
        // the clock is behind the release
        {"issued beyond the skew", now + 301, now + 86400, now, Read::Offer, ahead},
        {"issued beyond the skew, read back", now + 301, now + 86400, now, Read::Stored, ahead},
        {"no clock", now - 60, now + 60, 0, Read::Offer, unset},
        {"no clock, read back", now - 60, now + 60, 0, Read::Stored, unset},
        // the signed window itself
        {"issued 0", 0, now + 60, now, Read::Offer, window},
        {"issued equals expires", now, now, now, Read::Stored, window},
        {"issued after expires", now - 10, now - 20, now, Read::Offer, window},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestText m = base();
        m.issued = std::to_string(c.issued);
        m.expires = std::to_string(c.expires);
        const std::string text = m.text();
        // Each row is signed after its times are set, otherwise the signature check would fail
        // before a time rule is reached.
        const std::vector<std::uint8_t> signature = key.sign(text);
        EXPECT_EQ(failureOf([&] {
                      if (c.read == Read::Offer)
                          verifyManifest(text, signature, policy, c.clock);
                      else
                          update::detail::verifyStored(text, signature, policy, c.clock);
                  }),
                  c.expected);
    }
}

// Thousands of paths: duplicates and conflicts are still found wherever they
// sit, also in directories that many neighbours share. The manifest (over
// 300 KiB) is large enough that its digest is taken on a thread of its own
// while the entries are read: a failure of the entries still decides, with
// the entries it names, and a valid one still has its digest.
TEST_F(ManifestTest, DuplicatesAndConflictsAmongManyPaths) {
    // Builds the two entries of base(), 4000 generated ones, then whatever `last` adds.
    auto many = [](const std::function<void(ManifestText&)>& last) {
        return edited([&](ManifestText& m) {
            // The remainder spreads the files over data/d0 to data/d6. For example, i = 2999 gives
            // 2999 % 7 = 3 and so data/d3/f2999, the path that a row below relies on.
            for (int i = 0; i < 4000; ++i)
                m.files.push_back({"data/d" + std::to_string(i % 7) + "/f" + std::to_string(i), 1,
                                   zeros});
            // Added after the generated entries, so the offending path can be thousands of entries
            // away from the one it collides with.
            last(m);
        });
    };
    struct Row {
        const char* name;
        std::string manifest;
        std::string code;
    };
    // Rows 0 and 1 are used again by index after the loop, so they must keep their places.
    const Row rows[] = {
        {"all distinct", many([](ManifestText&) {}), ""},
        {"last repeats the first in other case",
         many([](ManifestText& m) { m.files.push_back({"data/D0/F0", 1, zeros}); }),
         "duplicate_path"},
        {"last is a shared directory", many([](ManifestText& m) {
             // data/d3 is already the directory of data/d3/f3, data/d3/f10 and so on, so it cannot
             // also be a file.
             m.files.push_back({"data/d3", 1, zeros});
         }),
         "file_directory_conflict"},
        {"last lies below a listed file", many([](ManifestText& m) {
             // data/d3/f2999 is listed as a file, so nothing can lie below it.
             m.files.push_back({"data/d3/f2999/x", 1, zeros});
         }),
         "file_directory_conflict"},
        {"bytes after the end line", many([](ManifestText&) {}) + "x", "format_end"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(verdict(row.manifest), row.code);
    }

    const std::string valid = rows[0].manifest;
    // Guards the premise of this test: a shorter manifest might not have its digest taken on a
    // separate thread. An entry line is about 86 bytes, so 4000 of them come to roughly 343,000,
    // above the 307,200 required.
    ASSERT_GT(valid.size(), 300u * 1024);
    const update::Manifest manifest = verifyManifest(valid, key.sign(valid), policy, now);
    // Compared with a hash of the whole text taken separately by the test.
    EXPECT_EQ(manifest.digest(), sha256Hex(valid));
    // The 4000 generated entries and the two from base().
    EXPECT_EQ(manifest.files().size(), 4002u);
    EXPECT_EQ(update::detail::verifyOnly(valid, key.sign(valid), policy, now).digest,
              manifest.digest());

    const std::string& duplicate = rows[1].manifest;
    // Filled in by verifyNaming when an entry is at fault, next to the code that it raises.
    update::detail::Offender offender;
    EXPECT_CODE(update::detail::verifyNaming(duplicate, key.sign(duplicate), policy, now, offender),
                "duplicate_path");
    // The later entry is the offender and the earlier one is the other, each spelled as the
    // manifest has it and not in a folded case.
    EXPECT_EQ(offender.path, "data/D0/F0");
    EXPECT_EQ(offender.other, "data/d0/f0");
}

// Each row is verified twice, once with the good policy for its own code and once with a bad
// policy, which must take precedence.
TEST_F(ManifestTest, LimitsComeAfterPolicyAndBeforeSignature) {
    const std::string valid = base().text();
    const auto signature = key.sign(valid);
    // Cuts the genuine signature or pads it with zeros, so that the length alone is wrong.
    auto resized = [&](std::size_t size) {
        std::vector<std::uint8_t> out = signature;
        out.resize(size);
        return out;
    };
    struct LimitCase {
        std::string name;
        std::string manifest;
        std::vector<std::uint8_t> signature;
        std::string code;
    };
    // The magic line takes 19 bytes, 18 characters and a line feed, which is the smallest size
    // read. The texts of a permitted size hold only the letter a, yet fail on the signature and
    // not on the magic, so their content has not been judged by then.
    const std::vector<LimitCase> cases = {
        {"manifest of 18 bytes", std::string(18, 'a'), signature, "manifest_limit"},
        {"manifest one byte over the limit", std::string(update::maxManifestBytes + 1, 'a'),
         signature, "manifest_limit"},
        {"manifest of exactly the limit is read", std::string(update::maxManifestBytes, 'a'),
         signature, "bad_signature"},
        {"manifest of 19 bytes is read", std::string(19, 'a'), signature, "bad_signature"},
        {"signature of 63 bytes", valid, resized(63), "manifest_limit"},
        {"signature of 65 bytes", valid, resized(65), "manifest_limit"},
        {"empty signature", valid, {}, "manifest_limit"},
    };
    for (const LimitCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(codeOf([&] { verifyManifest(row.manifest, row.signature, policy, now); }),
                  row.code);
        // A copy for each row, so that the fixture's policy stays valid for the next one.
        Policy invalid = policy;
        // This value alone makes the policy invalid, and "policy" must come back even for rows
        // whose manifest or signature has a wrong size.
        invalid.clockSkewSeconds = 3601;
        EXPECT_EQ(codeOf([&] { verifyManifest(row.manifest, row.signature, invalid, now); }),
                  "policy");
    }
}

TEST_F(ManifestTest, SignatureIsCheckedBeforeAnyContent) {
    const std::string valid = base().text();
    // This one signature over the valid text is used for all rows, so each changed text arrives
    // with a signature of the right length that does not match it.
    const auto signature = key.sign(valid);
    std::string changed = valid;
    // Spoils one letter of a field name and keeps the length. The text searched for has to occur
    // in base(), since the position found is used unchecked.
    changed[changed.find("release\t1")] = 'R';
    // Its public key is not added to the policy.
    const KeyPair stranger;
    // Signed afresh, such texts would get codes of their own, for example "format_ascii" for CR
    // LF. Here the signature must decide first.
    const std::vector<Case> cases = {
        {"one changed byte", changed, "bad_signature"},
        {"CR LF under the old signature", replaced("\n", "\r\n"), "bad_signature"},
        {"garbage under the old signature", std::string(100, '\x01'), "bad_signature"},
        {"an expired manifest under the old signature",
         edited([](ManifestText& m) { m.expires = "2"; }), "bad_signature"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Calls the verifier directly because verdict() would sign the changed text again.
        EXPECT_EQ(codeOf([&] { verifyManifest(row.manifest, signature, policy, now); }),
                  row.code);
    }
    SCOPED_TRACE("signed by an untrusted key");
    // The signature is genuine and the manifest names a trusted key id, but the key that signed is
    // not the trusted one.
    EXPECT_EQ(codeOf([&] { verifyManifest(valid, stranger.sign(valid), policy, now); }),
              "bad_signature");
}

// With two trusted keys it is not enough that one of them signed: the manifest has to name that
// very key.
TEST_F(ManifestTest, KeyIdMustNameAKeyThatSigned) {
    const KeyPair second;
    policy.keys.push_back(second.trusted("k2"));
    const std::string namingFirst = base().text();
    const std::string namingSecond = edited([](ManifestText& m) { m.keyId = "k2"; });
    struct KeyCase {
        std::string name;
        // Points at key or second, which both outlive the table.
        const KeyPair* signer;
        std::string manifest;
        std::string code;
    };
    // In the last two rows the signature does match a trusted key, so the failure is "key_id" and
    // not "bad_signature".
    const std::vector<KeyCase> cases = {
        {"first key names itself", &key, namingFirst, ""},
        {"second key names itself", &second, namingSecond, ""},
        {"first key names the second", &key, namingSecond, "key_id"},
        {"second key names the first", &second, namingFirst, "key_id"},
    };
    for (const KeyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(codeOf([&] {
                      verifyManifest(row.manifest, row.signer->sign(row.manifest), policy, now);
                  }),
                  row.code);
    }
}

TEST_F(ManifestTest, ResultHoldsEntriesAsWrittenAndTheDigest) {
    ManifestText m;
    m.release = "42";
    // The client stands in the middle and Zeta has a capital, so sorting the entries or folding
    // their case in the result would show.
    m.add("data/Zeta.bin", "zeta").add(client, "client").add("data/empty.bin", "");
    const std::string text = m.text();
    const update::Manifest manifest = verifyManifest(text, key.sign(text), policy, now);
    EXPECT_EQ(manifest.release(), 42u);
    EXPECT_EQ(manifest.digest(), sha256Hex(text));
    const update::detail::Verdict verdict =
        update::detail::verifyOnly(text, key.sign(text), policy, now);
    EXPECT_EQ(verdict.release, 42u);
    EXPECT_EQ(verdict.digest, manifest.digest());
    // Stops the test here if the count is wrong, because the loop below indexes three entries.
    ASSERT_EQ(manifest.files().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(m.files[i].path);
        EXPECT_EQ(manifest.files()[i].path, m.files[i].path);
        EXPECT_EQ(manifest.files()[i].size, m.files[i].size);
        EXPECT_EQ(manifest.files()[i].sha256, m.files[i].sha256);
    }

    // The manifest holds its own bytes: it outlives the text it was verified
    // from, and its entries view those bytes wherever it is moved or copied.
    std::optional<update::Manifest> held;
    {
        std::string transient = text;
        held.emplace(verifyManifest(transient, key.sign(transient), policy, now));
        // Overwriting the source makes a result that still viewed it show x's, where freed memory
        // might by chance keep the old text.
        transient.assign(transient.size(), 'x');
    }
    const update::Manifest moved = std::move(*held);
    // Destroys the object that was moved from, so nothing in the moved manifest may depend on it.
    held.reset();
    const update::Manifest copied = moved;
    // A copy shares the bytes with its source, which is how the views in the copied entries stay
    // valid.
    EXPECT_EQ(copied.bytes().data(), moved.bytes().data());
    for (const update::Manifest* kept : {&moved, &copied}) {
        EXPECT_EQ(kept->bytes(), text);
        const std::vector<std::uint8_t> signature = key.sign(text);
        // The form with both ends also compares the lengths, so a shortened signature does not
        // pass.
        EXPECT_TRUE(std::equal(kept->signature().begin(), kept->signature().end(),
                               signature.begin(), signature.end()));
        ASSERT_EQ(kept->files().size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const update::Entry& e = kept->files()[i];
            EXPECT_EQ(e.path, m.files[i].path);
            EXPECT_EQ(e.sha256, m.files[i].sha256);
            // Equal text is not enough: both views must lie inside the manifest's own bytes, or
            // they would depend on memory that it does not hold.
            for (const std::string_view part : {e.path, e.sha256})
                EXPECT_TRUE(part.data() >= kept->bytes().data() &&
                            part.data() + part.size() <= kept->bytes().data() + text.size());
        }
    }

    // Moves one signed time and leaves the files alone; the digest covers the whole text, so it
    // must differ.
    m.issued = std::to_string(now - 59);
    const std::string other = m.text();
    EXPECT_NE(verifyManifest(other, key.sign(other), policy, now).digest(), manifest.digest());
}

// Replaces policy values and expects the outcomes to follow them, which fails if the verifier has
// such a value fixed in its code.
TEST_F(ManifestTest, PolicyValuesDecide) {
    policy.product = "drune772";
    // The entrypoint has to lie under an allowed prefix, so it changes together with pathPrefixes
    // on the next line.
    policy.entrypoint = "bin/client.exe";
    policy.pathPrefixes = {"bin/"};
    policy.minimumRelease = 5;
    policy.launcherVersion = 3;
    auto manifest = [](const std::string& release, const std::string& launcher) {
        // Not based on base(), whose client and data/ paths this policy does not allow.
        ManifestText m;
        m.product = "drune772";
        m.release = release;
        m.minimumLauncher = launcher;
        m.add("bin/client.exe", "c");
        return m.text();
    };
    // Both bounds are inclusive: release 5 meets a minimum of 5, and launcher 3 meets a
    // requirement of 3. The failing rows each miss one bound only, so the code shows which policy
    // value decided.
    const std::vector<Case> cases = {
        {"release at the minimum, launcher at the version", manifest("5", "3"), ""},
        {"release below the minimum", manifest("4", "1"), "below_minimum_release"},
        {"launcher above the version", manifest("5", "4"), "launcher_version"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(verdict(row.manifest), row.code);
    }
}

}  // namespace
}  // namespace kelvaris::testing
