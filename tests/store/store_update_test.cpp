// The store's update of a verified release, driven as the fetch drives it
// but with the bytes written by the test: how each file is made, what it
// keeps of downloaded bytes, what an abandoned update leaves, and the commit.
#include "store/store.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

namespace kelvaris::testing {
namespace {

using update::Manifest;
using update::detail::Active;
using update::detail::Session;
using update::detail::StoreUpdate;
using update::platform::Directory;
using update::platform::Missing;
using Source = StoreUpdate::Source;

class StoreUpdateTest : public ::testing::Test, public StoreFixture {
protected:
    // Release 1 installed; release 2 keeps its entrypoint and config, changes
    // the map and adds a file.
    void SetUp() override {
        first_ = release(1, {{"pellgard_gl_x64.exe", "#!/bin/sh\nexit 0\n"},
                             {"config.ini", "tag=1\n"},
                             {"data/maps/one.bin", std::string(70000, 'm')}});
        install(first_);
        second_ = release(2, {{"pellgard_gl_x64.exe", "#!/bin/sh\nexit 0\n"},
                              {"config.ini", "tag=1\n"},
                              {"data/maps/one.bin", std::string(70000, 'n')},
                              {"data/new.txt", "new\n"}});
        manifest_.emplace(update::verifyManifest(second_.bytes(), second_.signature, policy, now));
    }

    std::size_t indexOf(std::string_view path) const {
        const auto& files = manifest_->files();
        for (std::size_t i = 0; i < files.size(); ++i)
            if (files[i].path == path) return i;
        throw std::runtime_error("no entry");
    }

    // An update of release 2 under a fresh hold of the store lock.

    // Writes bytes as the downloaded file of an entry and hands its digest to
    // the update.
    static bool deliver(StoreUpdate& update, const Manifest& m, std::size_t i,
                        std::string_view bytes) {
        update.area().create(m.files()[i]).write(bytes);
        return update.accept(i, sha256Hex(bytes));
    }

    fs::path areaFile(std::string_view path) const {
        return root / (".fetch-" + second_.digest()) / "files" / std::string(path);
    }

    Signed first_, second_;
    std::optional<Manifest> manifest_;
};

TEST_F(StoreUpdateTest, EachFileFromItsSourceThenOneCommit) {
    fs::create_directories(areaFile("data/new.txt").parent_path());
    // A finished file an earlier run left in the area, and nothing else.
    {
        Session session(root, Missing::Fail);
        StoreUpdate first(session, policy, *manifest_,
                          std::nullopt, update::detail::Transaction::Purpose::Install,
                          Directory::storeCodes, now);
        first.begin();
        ASSERT_TRUE(deliver(first, *manifest_, indexOf("data/new.txt"), "new\n"));
    }
    ASSERT_TRUE(fs::exists(areaFile("data/new.txt"))) << "an abandoned update keeps its downloads";
    EXPECT_TRUE(leftovers().empty()) << "an abandoned update leaves no stage";

    // The store's lock is held until the update and its session end; the
    // store's names are looked at after (Windows lists no locked root).
    {
        Session session(root, Missing::Fail);
        std::optional<Active> active(update::detail::readBack(session, policy, now));
        StoreUpdate update(session, policy, *manifest_,
                           std::move(active), update::detail::Transaction::Purpose::Install,
                           Directory::storeCodes, now);
        update.begin();
        std::vector<std::string> taken;
        update.planSources([&](const update::Entry& e) { taken.emplace_back(e.path); });

        struct Case {
            const char* path;
            Source source;
        };
        const Case cases[] = {
            // Held by the active release with the same bytes: a second name.
            {"pellgard_gl_x64.exe", Source::Linked},
            {"config.ini", Source::Linked},
            // Changed: to be downloaded.
            {"data/maps/one.bin", Source::Download},
            // Finished by the earlier run.
            {"data/new.txt", Source::Finished},
        };
        for (const Case& c : cases)
            EXPECT_EQ(update.source(indexOf(c.path)), c.source) << c.path;
        EXPECT_EQ(taken.size(), 3u);

        // Bytes that are not the listed ones are never kept.
        const std::size_t map = indexOf("data/maps/one.bin");
        EXPECT_FALSE(deliver(update, *manifest_, map, std::string(70000, 'x')));
        EXPECT_FALSE(fs::exists(areaFile("data/maps/one.bin")));
        EXPECT_EQ(update.source(map), Source::Download);
        ASSERT_TRUE(deliver(update, *manifest_, map, std::string(70000, 'n')));
        EXPECT_EQ(update.source(map), Source::Finished);

        const Active installed = update.commit(now);
        EXPECT_EQ(installed.result.release, 2u);
    }
    EXPECT_EQ(readFile(releaseDirectory(second_) / "data/maps/one.bin"), std::string(70000, 'n'));
    EXPECT_EQ(readFile(releaseDirectory(second_) / "data/new.txt"), "new\n");
    EXPECT_FALSE(fs::exists(areaFile(""))) << "the area goes with its commit";
    EXPECT_TRUE(leftovers().empty());
}

// A file of the download area written after its bytes were accepted is
// refused at the commit, and the store stays as it was.
TEST_F(StoreUpdateTest, AFileWrittenAfterItWasAcceptedIsRefused) {
    {
        Session session(root, Missing::Fail);
        StoreUpdate update(session, policy, *manifest_,
                           std::nullopt, update::detail::Transaction::Purpose::Install,
                           Directory::storeCodes, now);
        update.begin();
        update.planSources([](const update::Entry&) {});
        for (std::size_t i = 0; i < manifest_->files().size(); ++i) {
            if (update.source(i) != Source::Download) continue;
            ASSERT_TRUE(deliver(update, *manifest_, i,
                                second_.files.at(std::string(manifest_->files()[i].path))));
        }
        writeFile(areaFile("data/new.txt"), "written since\n");
        EXPECT_THROW(
            {
                try {
                    update.commit(now);
                } catch (const update::Error& e) {
                    EXPECT_STREQ(e.what(), "file_hash");
                    throw;
                }
            },
            update::Error);
    }
    EXPECT_EQ(readActive().release, 1u);
}

}  // namespace
}  // namespace kelvaris::testing
