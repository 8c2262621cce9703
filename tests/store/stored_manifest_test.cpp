// The stored manifests of one operation: each verified once under its hold
// of the store lock, read back from the disk every time.
#include <optional>

#include "store/transaction.hpp"
#include "store_fixture.hpp"

namespace kelvaris::testing {
namespace {

namespace detail = update::detail;
using update::Manifest;
using update::platform::Missing;

// Whether two manifests are one verification: copies share their bytes.
bool sameVerification(const Manifest& a, const Manifest& b) {
    return a.bytes().data() == b.bytes().data();
}

// Whether the view lies within the manifest's own bytes.
bool views(const Manifest& m, std::string_view part) {
    return part.data() >= m.bytes().data() &&
           part.data() + part.size() <= m.bytes().data() + m.bytes().size();
}

TEST(StoredManifest, VerifiedOnceAndReadBackEveryTime) {
    StoreFixture bench;
    const Signed s = bench.release(1);
    bench.install(s);
    const fs::path directory = bench.releaseDirectory(s);
    const std::string manifest = readFile(directory / ".release.manifest");
    const std::string signature = readFile(directory / ".release.signature");
    const auto flipped = [](std::string text, std::size_t at) {
        text[at] ^= 1;
        return text;
    };
    struct Case {
        const char* name;
        std::string manifest;   // written after the first reading
        std::string signature;
        const char* code;  // nullptr: the first reading's Manifest answers
    };
    const Case cases[] = {
        {"unchanged", manifest, signature, nullptr},
        // what was verified is no longer what the disk holds
        {"a changed signature byte", manifest, flipped(signature, 7), "bad_signature"},
        {"a changed manifest byte", flipped(manifest, manifest.size() - 10), signature,
         "bad_signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const detail::Session session(bench.root, Missing::Fail);
            const auto release = [&] {
                return detail::releaseDirectory(session.root(), directory.filename().string());
            };
            const Manifest first = session.storedManifest(release(), bench.policy, bench.now);
            EXPECT_EQ(first.bytes(), manifest);
            writeFile(directory / ".release.manifest", c.manifest);
            writeFile(directory / ".release.signature", c.signature);
            if (c.code) {
                EXPECT_CODE(session.storedManifest(release(), bench.policy, bench.now), c.code);
            } else {
                EXPECT_TRUE(sameVerification(
                    first, session.storedManifest(release(), bench.policy, bench.now)));
            }
        }
        writeFile(directory / ".release.manifest", manifest);
        writeFile(directory / ".release.signature", signature);
    }
}

// The fetch hands on what it verified: the server's answer for the stored
// manifest's reading, the read-back's manifest for the files of kept
// releases, whose patch bases are looked up in the same manifests.
TEST(StoredManifest, OneOperationVerifiesEachOnce) {
    StoreFixture bench;
    const Signed older = bench.release(1);
    const Signed active = bench.release(2);
    bench.install(older);
    bench.install(active);
    const Signed next = bench.release(3, {{"pellgard_gl_x64.exe", "#!/bin/sh\nexit 0\n"},
                                          {"config.ini", "tag=1\n"},
                                          {"data/maps/one.bin", "new"}});
    const Manifest offered =
        update::verifyManifest(active.bytes(), active.signature, bench.policy, bench.now);
    const Manifest m = update::verifyManifest(next.bytes(), next.signature, bench.policy, bench.now);

    const detail::Session session(bench.root, Missing::Fail);
    session.known(offered);
    const detail::Active read = detail::readBack(session, bench.policy, bench.now);
    ASSERT_TRUE(read.manifest.has_value());
    EXPECT_TRUE(sameVerification(*read.manifest, offered));

    detail::LocalFiles local(session, bench.policy, bench.now, m, &read);
    const auto entry = [&](std::string_view path) {
        std::size_t i = 0;
        while (m.files()[i].path != path) ++i;
        return i;
    };
    // the entrypoint: in both kept releases, the active one first
    const std::span<const detail::LocalFiles::Place> client = local.of(entry("pellgard_gl_x64.exe"));
    ASSERT_EQ(client.size(), 2u);
    EXPECT_TRUE(views(*read.manifest, local.path(client[0])));
    EXPECT_TRUE(local.checked(client[0]).has_value());
    EXPECT_FALSE(local.checked(client[1]).has_value());
    const std::span<const detail::LocalFiles::Place> config = local.of(entry("config.ini"));
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(local.release(config[0]), "1-" + older.digest());
    EXPECT_TRUE(local.of(entry("data/maps/one.bin")).empty());

    // the bases of patches: release 2's map, and a content no release holds
    const std::string map = active.files.at("data/maps/one.bin");
    local.lookUp({{map.size(), sha256Hex(map)}, {1, std::string(64, 'a')}});
    ASSERT_EQ(local.ofAlso(0).size(), 1u);
    EXPECT_EQ(local.path(local.ofAlso(0)[0]), "data/maps/one.bin");
    EXPECT_TRUE(views(*read.manifest, local.path(local.ofAlso(0)[0])));
    EXPECT_TRUE(local.ofAlso(1).empty());
}

}  // namespace
}  // namespace kelvaris::testing
