// The state record, the clock rule, names and the store object's constructor.
#include "store_fixture.hpp"
#include "verification/release.hpp"

namespace kelvaris::testing {
namespace {
using update::platform::Existing;
using update::platform::Missing;

namespace detail = update::detail;
using update::platform::Directory;

// Stands in for a manifest digest: 64 lower-case hex characters. The grammar cases below refuse
// the same length in upper case and a string one character shorter.
const std::string digest(64, 'a');

// Each case writes one record and names the exact code loadState must raise, so the table fixes
// which check answers first as well as what is refused.
TEST(StateFile, Grammar) {
    // The accepted record, 117 bytes long, from which several cases are cut by position: the
    // header is 17 characters, so substr(17) starts at its line feed, and dropping the last 4
    // bytes removes "end" and its line feed. The size case adds 140 bytes to reach 257 and expects
    // file_limit, although trailing bytes alone give format_end, so size is judged before grammar.
    // A change to the record's layout must keep these offsets in step.
    const std::string good = detail::stateText(12, digest, 1000);
    struct Case {
        const char* name;
        std::string bytes;
        const char* code;  // nullptr: accepted as release 12, time 1000
    };
    const Case cases[] = {
        {"written by the store", good, nullptr},
        // characters and lines
        {"carriage returns",
         "KELVARIS-STATE-V1\r\nrelease\t12\r\nmanifest\t" + digest + "\r\ntime\t1000\r\nend\r\n",
         "format_ascii"},
        {"no final line feed", good.substr(0, good.size() - 1), "format_line"},
        {"empty", "", "format_line"},
        {"extra line after end", good + "more\n", "format_end"},
        {"bytes after end", good + "x", "format_end"},
        {"fifth line not end", good.substr(0, good.size() - 4) + "fin\n", "format_end"},
        // the first line
        {"other header", "KELVARIS-STATE-V2" + good.substr(17), "state_format"},
        {"header with a trailing space", "KELVARIS-STATE-V1 " + good.substr(17), "state_format"},
        // fields
        {"release 0", detail::stateText(0, digest, 1000), "state_format"},
        {"time 0", detail::stateText(12, digest, 0), "state_format"},
        {"release 007",
         "KELVARIS-STATE-V1\nrelease\t007\nmanifest\t" + digest + "\ntime\t1000\nend\n", "integer"},
        {"release beyond 64 bits",
         "KELVARIS-STATE-V1\nrelease\t18446744073709551616\nmanifest\t" + digest +
             "\ntime\t1000\nend\n",
         "integer"},
        {"fields in another order",
         "KELVARIS-STATE-V1\nmanifest\t" + digest + "\nrelease\t12\ntime\t1000\nend\n",
         "format_field"},
        {"tab in a value",
         "KELVARIS-STATE-V1\nrelease\t12\t\nmanifest\t" + digest + "\ntime\t1000\nend\n",
         "format_field"},
        {"upper-case digest", detail::stateText(12, std::string(64, 'A'), 1000), "state_format"},
        {"short digest", detail::stateText(12, std::string(63, 'a'), 1000), "state_format"},
        // size
        {"257 bytes", good + std::string(257 - good.size(), 'x'), "file_limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "state-v1", c.bytes);
        if (c.code) {
            EXPECT_CODE(detail::loadState(Directory::open(dir.path(), Missing::Fail)), c.code);
            continue;
        }
        detail::State state = detail::loadState(Directory::open(dir.path(), Missing::Fail));
        EXPECT_TRUE(state.exists);
        EXPECT_EQ(state.release, 12u);
        EXPECT_EQ(state.time, 1000u);
        EXPECT_EQ(state.digest, digest);
    }
}

// A store without a record is not an error: loadState returns zeros and an empty digest, with
// `exists` telling the caller that nothing was read.
TEST(StateFile, MissingOrNotAFile) {
    TempDir dir;
    const Directory root = Directory::open(dir.path(), Missing::Fail);
    detail::State state = detail::loadState(root);
    EXPECT_FALSE(state.exists);
    EXPECT_EQ(state.release, 0u);
    EXPECT_EQ(state.time, 0u);
    EXPECT_TRUE(state.digest.empty());
#ifndef _WIN32  // Wine makes no links; the layer's link refusals are in the platform tests
    // The link's target does not exist. A loader that followed the link would find nothing and
    // report an absent state, so the expected code shows that the entry itself is examined.
    fs::create_symlink(dir / "elsewhere", dir / "state-v1");
    EXPECT_CODE(detail::loadState(root), "not_regular_file");
#endif
}

// The rule that failed is the failure's detail: a clock set back and no
// clock at all are both the clock's fault, never the release's.
TEST(Clock, RollbackRule) {
    Policy policy;  // clockSkewSeconds 300
    using Detail = update::Error::Detail;
    const Failure behind{"clock_rollback", Detail::ClockBehindStore};
    const Failure unset{"clock_rollback", Detail::ClockUnset};
    struct Case {
        std::uint64_t stored;
        std::uint64_t now;
        // An empty Failure means that checkTime must not throw.
        Failure expected;
    };
    // With 300 seconds of skew, a stored time of 1000 still admits 700, and 699 is the first
    // refused. A clock of 0 is reported as unset even where it is also behind, and even with
    // nothing stored. The pair 0 and 1 must pass: subtracting the skew from a stored 0 in unsigned
    // arithmetic would wrap to a huge bound and refuse it.
    const Case cases[] = {
        {1000, 700, {}},      {1000, 699, behind}, {1000, 0, unset}, {1000, 1000, {}},
        {1000, 1u << 30, {}}, {0, 1, {}},          {0, 0, unset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " " + std::to_string(c.now));
        detail::State state;
        state.time = c.stored;
        // A stored time of 0 plays the store with no record, the same values loadState returns for
        // a missing file.
        state.exists = c.stored != 0;
        EXPECT_EQ(failureOf([&] { detail::checkTime(state, policy, c.now); }), c.expected);
    }
}

TEST(Names, UniqueIdAndResult) {
    std::string first = detail::uniqueId();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, detail::uniqueId());

    StoreFixture bench;
    // An entrypoint inside a subdirectory, so that the executable's path is checked with more than
    // a bare file name.
    bench.policy.entrypoint = "modules/client";
    Signed s = bench.release(7, {{"modules/client", "x"}});
    // The manifest is verified from memory and nothing is installed, which is why the root must
    // still be absent at the end: result() only composes paths.
    update::Manifest m = update::verifyManifest(s.bytes(), s.signature, bench.policy, bench.now);
    EXPECT_EQ(detail::releaseName(m), "7-" + s.digest());
    Result r = detail::result(bench.root, m, bench.policy, Status::Installed);
    EXPECT_EQ(r.directory,
              update::platform::nativePath(bench.root / "releases" / ("7-" + s.digest())));
    EXPECT_EQ(r.executable, r.directory / "modules/client");
    EXPECT_EQ(r.release, 7u);
    EXPECT_EQ(r.manifestDigest, s.digest());
    EXPECT_FALSE(fs::exists(bench.root));
}

// Some cases carry two faults at once, and the code raised tells which check ran first. "/" with
// the keyless policy gives no_trusted_keys, and only with the good policy does it reach
// root_directory. "/x/.." and "///" also count as the root, so comparing the text with "/" would
// not be enough.
TEST(Installer, ConstructorChecksInOrder) {
    KeyPair key;
    Policy good = policyFor(key);
    Policy bad;  // no keys
    TempDir dir;
    struct Case {
        const char* root;
        const Policy* policy;
        const char* code;
    };
    const Case cases[] = {
        // the path first, then the policy, then the root directory
        {"//server/share", &bad, "local_windows_path"},
        {"", &good, "local_windows_path"},
        {"/", &bad, "no_trusted_keys"},
        {"/", &good, "root_directory"},
        {"/x/..", &good, "root_directory"},
        {"///", &good, "root_directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_CODE(Installer(c.root, *c.policy), c.code);
    }
    // a folder below the root is accepted without touching the disk
    EXPECT_NO_THROW(Installer(dir / "not/yet/there", good));
    EXPECT_FALSE(fs::exists(dir / "not"));
}

}  // namespace
}  // namespace kelvaris::testing
