// A state file that holds no state record: a fetch that heals it (the
// player's path) sets it aside, takes the floor from the highest release
// directory that verifies and goes on; one that refuses leaves the store as
// it is.
#include "fetch/served_release.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

namespace kelvaris::testing {
namespace {

using update::platform::Directory;
using update::platform::Missing;

class DamagedStateTest : public ServedStore {
protected:
    update::Result heal() {
        update::FetchControls controls;
        controls.damagedState = update::DamagedState::Heal;
        return fetch(controls);
    }
    // The release the state file names; 0 when it names none or holds no
    // record.
    std::uint64_t stateRelease() const {
        try {
            return update::detail::loadState(Directory::open(root, Missing::Fail)).release;
        } catch (const update::Error&) {
            return 0;
        }
    }
    std::vector<std::string> downloaded() { return releaseFilesAskedSince(server, seen_); }

private:
    std::size_t seen_ = 0;
};

const std::string bigOne(100000, 'b');

TEST_F(DamagedStateTest, HealingTakesTheFloorFromTheHighestReleaseThatVerifies) {
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    const PublishedRelease two = makeRelease(key, 2, filesWith("client 2\n", bigOne, "s2\n"));
    const PublishedRelease three = makeRelease(key, 3, filesWith("client 3\n", bigOne, "s3\n"));
    const std::string good = update::detail::stateText(2, two.digest, wallClock());
    const std::string garbage = "\x7f" "ELF\x02\x01\x01 not a state at all";
    const std::string huge(100000, 'z');
    const std::string missing = update::detail::stateText(3, std::string(64, 'c'), wallClock());
    const fs::path releaseTwo = releaseDirectory(two);

    // Every row starts from a store that installed releases 1 and 2 (2 is
    // active), then damages it.
    struct Case {
        const char* name;
        std::string state;                       // written over the state file
        std::function<void()> damage;            // to the release directories
        const PublishedRelease* offered;
        const char* refused;                     // the fetch that does not heal
        std::uint64_t release;                   // the healing fetch's receipt, 0: it fails
        const char* code;                        // its failure
        std::uint64_t stateAfter;                // what the state names then, 0: none
        std::vector<std::string> downloads;      // by the healing fetch
        bool setAside = true;                    // the state file was no record
    };
    const auto none = [] {};
    const auto badSignature = [&] { writeFile(releaseTwo / ".release.signature", one.signature); };
    const std::vector<Case> cases = {
        // Release 2 verifies: it is the floor.
        {"garbage, the floor offered", garbage, none, &two, "format_ascii", 2, "", 2, {}},
        {"cut short, a higher release offered", good.substr(0, good.size() / 2), none, &three,
         "format_line", 3, "", 3, {"data/small.txt", "pellgard_gl_x64.exe"}},
        {"longer than a record, the floor offered", huge, none, &two, "file_limit", 2, "", 2, {}},
        {"garbage, a release below the floor offered", garbage, none, &one, "format_ascii", 0,
         "downgrade", 2, {}},
        {"a stranger header, the floor's files damaged and offered",
         "KELVARIS-STATE-V9" + good.substr(17),
         [&] { removeAll(releaseTwo / "data/small.txt"); }, &two, "state_format", 2, "", 2,
         {"data/small.txt"}},
        {"garbage, the floor's files damaged, a release below it offered", garbage,
         [&] { removeAll(releaseTwo / "data/small.txt"); }, &one, "format_ascii", 0,
         "missing_file", 2, {}},
        // Release 2's signature fails: release 1 is the floor.
        {"bad signature above, the release below offered", garbage, badSignature, &one,
         "format_ascii", 1, "", 1, {}},
        {"bad signature above, a lower release alone", garbage,
         [&] {
             badSignature();
             removeAll(releaseDirectory(one));
         },
         &one, "format_ascii", 1, "", 1, {"data/big.bin", "data/small.txt", "pellgard_gl_x64.exe"}},
        // No release verifies: as a fresh store.
        {"no release directory at all", garbage, [&] { removeAll(root / "releases"); }, &one,
         "format_ascii", 1, "", 1, {"data/big.bin", "data/small.txt", "pellgard_gl_x64.exe"}},
        // A state record is the floor however its release fares: never set
        // aside.
        {"a record naming a missing release", missing, none, &two, "directory_missing", 0,
         "directory_missing", 3, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeAll(root);
        serve(one);
        fetch();
        serve(two);
        fetch();
        c.damage();
        writeFile(root / "state-v1", c.state);
        serve(*c.offered);
        downloaded();

        EXPECT_CODE(fetch(), c.refused);
        EXPECT_EQ(readFile(root / "state-v1"), c.state);
        EXPECT_FALSE(fs::exists(root / "state-v1.damaged"));

        const std::string code = codeOf([&] { EXPECT_EQ(heal().release, c.release); });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(stateRelease(), c.stateAfter);
        EXPECT_EQ(downloaded(), c.downloads);
        if (c.setAside) {
            EXPECT_EQ(readFile(root / "state-v1.damaged"),
                      c.state.substr(0, update::detail::maxDamagedStateBytes));
        } else {
            EXPECT_FALSE(fs::exists(root / "state-v1.damaged"));
        }
        if (c.release != 0) {
            EXPECT_EQ(update::Installer(root, policy).readActive(wallClock()).release, c.release);
        }
    }
}

// Each heal replaces the copy an earlier one set aside: a store keeps one.
TEST_F(DamagedStateTest, OneDamagedCopyIsKept) {
    const PublishedRelease one = makeRelease(key, 1, filesWith("client 1\n", bigOne, "s1\n"));
    serve(one);
    for (const std::string garbage : {"first damage", "second damage"}) {
        SCOPED_TRACE(garbage);
        writeFile(root / "state-v1", garbage);
        EXPECT_EQ(heal().release, 1u);
        EXPECT_EQ(readFile(root / "state-v1.damaged"), garbage);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"releases", "state-v1", "state-v1.damaged",
                                               "updater.lock"}));
}

}  // namespace
}  // namespace kelvaris::testing
