// The publish command as a real process: the tree it lays out is accepted
// byte for byte by the library, the bootstrap's verify, install and fetch;
// everything this build would reject is refused before anything is written.
#include "publish/publish_support.hpp"

#include "fetch/forms.hpp"

#include "compiled_policy.hpp"
#include "tool_common.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <functional>

namespace kelvaris::testing {
namespace {

const std::string keyId(tool::compiledKeyId);

const Files baseFiles = {
    {"pellgard.exe", clientScript(0)}, {"data/maps/world.bin", "world"}, {"data/B.bin", "B"},
    {"data/a.bin", ""},                {"bin/x.dll", "x"},
};

// The text after "name" TAB on its line.
std::string fieldOf(const std::string& manifest, const std::string& name) {
    const std::size_t at = manifest.find("\n" + name + "\t") + name.size() + 2;
    return manifest.substr(at, manifest.find('\n', at) - at);
}

class PublishTest : public ::testing::Test {
protected:
    TempDir dir;
    const fs::path payload = dir / "payload";
    // Served at the test programs' compiled base URL path.
    const fs::path served = dir / "www";
    const fs::path out = served / "client-updates" / "playtest";

    std::vector<std::string> publishArguments(const std::string& release,
                                              std::vector<std::string> extra = {},
                                              const std::string& id = keyId) const {
        std::vector<std::string> arguments = {"publish", payload.string(),
                                              testSigningKey.string(), id, release, out.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }
    Outcome publish(const std::string& release, std::vector<std::string> extra = {},
                    const std::string& id = keyId) {
        return publisherRun(publishArguments(release, std::move(extra), id));
    }

    void setPayload(const Files& files) {
        fs::remove_all(payload);
        writeFiles(payload, files);
    }

    // The compiled policy of the test configuration: the test signing key
    // under the compiled key id.
    update::Policy policy() const { return tool::compiledPolicy(); }

    static std::string published(std::uint64_t release, const std::string& digest) {
        return "PUBLISHED release=" + std::to_string(release) + " manifest=" + digest + "\n";
    }
};

TEST_F(PublishTest, TreeIsAcceptedByTheLibraryAndTheBootstrap) {
    setPayload(baseFiles);
    const Outcome outcome = publish("3");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");

    const std::string manifest = readFile(out / "release.manifest");
    const std::string signatureText = readFile(out / "release.signature");
    const std::string digest = sha256Hex(manifest);
    const std::string releaseDir = "3-" + digest;
    // The expiry follows, the date by which a renewal must be served.
    EXPECT_EQ(outcome.out, published(3, digest) + expiresLine(manifest));

    // Exactly the served layout: no temporary name is left behind. Files this
    // small have no form worth its request: the hint file names none, and
    // says the files are served by hash.
    EXPECT_EQ(readFile(out / "hints" / digest), "KELVARIS-HINTS-V1\nby-hash\nend\n");
    std::vector<std::string> byHash = {"by-hash/"};
    for (const auto& [path, bytes] : baseFiles) byHash.push_back("by-hash/" + sha256Hex(bytes));
    std::sort(byHash.begin(), byHash.end());
    byHash.erase(std::unique(byHash.begin(), byHash.end()), byHash.end());
    std::vector<std::string> expected = byHash;
    const std::vector<std::string> perRelease{
                  "compressed/", "hints/", "hints/" + digest, "patches/",
                  "release.manifest", "release.signature", "releases/",
                  "releases/" + releaseDir + "/", "releases/" + releaseDir + "/bin/",
                  "releases/" + releaseDir + "/bin/x.dll", "releases/" + releaseDir + "/data/",
                  "releases/" + releaseDir + "/data/B.bin", "releases/" + releaseDir + "/data/a.bin",
                  "releases/" + releaseDir + "/data/maps/",
                  "releases/" + releaseDir + "/data/maps/world.bin",
                  "releases/" + releaseDir + "/pellgard.exe", "signatures/",
                  "signatures/" + digest};
    expected.insert(expected.end(), perRelease.begin(), perRelease.end());
    EXPECT_EQ(listing(out), expected);
    // Each file's bytes are one file: its per-release path and its name by
    // hash are two names of it.
    for (const auto& [path, bytes] : baseFiles)
        EXPECT_TRUE(fs::equivalent(out / "releases" / releaseDir / path,
                                   out / "by-hash" / sha256Hex(bytes)))
            << path;
    // The signature by digest is the very signature of the manifest.
    EXPECT_EQ(readFile(out / "signatures" / digest), signatureText);
    // Readable by a server running as another user, and written once.
    EXPECT_EQ(modeOf(out / "releases" / releaseDir / "data"), 0755u);
    EXPECT_EQ(modeOf(out / "releases" / releaseDir / "data/a.bin"), 0444u);
    EXPECT_EQ(modeOf(out / "release.manifest"), 0444u);
    EXPECT_EQ(modeOf(out / "signatures"), 0755u);
    EXPECT_EQ(modeOf(out / "signatures" / digest), 0444u);

    // The library: entries sorted by path in byte order, with the payload's
    // sizes and digests, valid for 30 days from the issue time.
    const std::vector<std::uint8_t> signature(signatureText.begin(), signatureText.end());
    const update::Manifest verified =
        update::verifyManifest(manifest, signature, policy(), wallClock());
    EXPECT_EQ(verified.release(), 3u);
    EXPECT_EQ(verified.digest(), digest);
    Files sorted = baseFiles;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(verified.files().size(), sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        SCOPED_TRACE(sorted[i].first);
        EXPECT_EQ(verified.files()[i].path, sorted[i].first);
        EXPECT_EQ(verified.files()[i].size, sorted[i].second.size());
        EXPECT_EQ(verified.files()[i].sha256, sha256Hex(sorted[i].second));
        EXPECT_EQ(readFile(out / "releases" / releaseDir / sorted[i].first), sorted[i].second);
    }
    EXPECT_EQ(fieldOf(manifest, "key-id"), keyId);
    const std::uint64_t issued = std::stoull(fieldOf(manifest, "issued"));
    EXPECT_EQ(std::stoull(fieldOf(manifest, "expires")), issued + 30 * 86400);

    // The library's store installs straight from the release directory.
    update::Installer store(dir / "store", policy());
    const update::Result result =
        store.install(manifest, signature, out / "releases" / releaseDir, wallClock());
    EXPECT_EQ(result.status, update::Result::Status::Installed);
    EXPECT_EQ(result.manifestDigest, digest);

    // The bootstrap: verify, install from the release directory, and fetch
    // from a server that serves the tree as it is.
    const std::string receipt = "OK release=3 manifest=" + digest + "\n";
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"verify",
         {"verify", (out / "release.manifest").string(), (out / "release.signature").string()}},
        {"install",
         {"install", (dir / "installed").string(), (out / "release.manifest").string(),
          (out / "release.signature").string(), (out / "releases" / releaseDir).string()}},
        {"fetch", {"fetch", (dir / "fetched").string()}},
    };
    StaticServer server(served);
    for (const auto& [name, arguments] : commands) {
        SCOPED_TRACE(name);
        const Outcome run = runProgram(testProgram, arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, name == "verify" ? "VERIFIED release=3 manifest=" + digest + "\n"
                                            : receipt);
        EXPECT_EQ(run.err, "");
    }
}

struct RefusalCase {
    std::string name;
    Files files;
    std::function<void(const fs::path& payload)> extra;  // may be empty
    std::string release;
    std::vector<std::string> options;
    std::string code;
    // The line naming the entry: its path (as printed) and a text its rule
    // shows; an empty path when the refusal is about no entry.
    std::string path = "";
    std::string rule = "";
    std::string id = keyId;
};

// The error stream of a refusal: the REJECT line, then the named entry's
// line when there is one.
void expectRefusal(const Outcome& outcome, const RefusalCase& row) {
    const std::string first = reject(row.code);
    ASSERT_EQ(outcome.err.substr(0, first.size()), first) << outcome.err;
    const std::string named = outcome.err.substr(first.size());
    if (row.path.empty()) {
        EXPECT_EQ(named, "");
        return;
    }
    EXPECT_EQ(named.substr(0, row.path.size() + 2), row.path + ": ") << named;
    EXPECT_NE(named.find(row.rule), std::string::npos) << named;
    EXPECT_EQ(named.find('\n'), named.size() - 1) << named;
}

TEST_F(PublishTest, RefusesWhatTheBootstrapWouldRejectAndWritesNothing) {
    const Files client = {{"pellgard.exe", "c"}};
    auto with = [&](Files more) {
        more.insert(more.begin(), client.begin(), client.end());
        return more;
    };
    // A sparse file one byte above the file limit.
    const auto oversized = [](const fs::path& p) {
        fs::create_directories(p / "data");
        writeFile(p / "data" / "huge.pak", "");
        fs::resize_file(p / "data" / "huge.pak", update::maxFileBytes + 1);
    };
    const std::string limit = std::to_string(update::maxFileBytes);
    const std::vector<RefusalCase> cases = {
        // the payload tree
        {"link to a file", client,
         [](const fs::path& p) { fs::create_symlink(p / "pellgard.exe", p / "data.lnk"); }, "1",
         {}, "reparse_point", "data.lnk", "is a link"},
        {"link to a directory", with({{"data/a", "a"}}),
         [](const fs::path& p) { fs::create_directory_symlink(p / "data", p / "modules"); }, "1",
         {}, "reparse_point", "modules", "is a link"},
        {"fifo", client,
         [](const fs::path& p) {
             fs::create_directories(p / "data");
             ASSERT_EQ(mkfifo((p / "data" / "pipe").c_str(), 0600), 0);
         },
         "1", {}, "not_regular_file", "data/pipe", "neither a regular file nor a directory"},
        {"file above the file limit", client, oversized, "1", {}, "file_limit", "data/huge.pak",
         "is " + std::to_string(update::maxFileBytes + 1) + " bytes, more than the " + limit},
        {"payload is a file", {}, [](const fs::path& p) { writeFile(p, "x"); }, "1", {},
         "not_directory"},
        {"payload is missing", {}, {}, "1", {}, "directory_missing"},
        {"empty payload", {}, [](const fs::path& p) { fs::create_directories(p); }, "1", {},
         "file_count", payload.string(), "holds no file"},
        // what the compiled policy rejects
        {"path the policy does not allow", with({{"tools/x.exe", "x"}}), {}, "1", {},
         "path_rejected", "tools/x.exe", "not allowed by this build's policy"},
        {"reserved name", with({{"data/CON.txt", "x"}}), {}, "1", {}, "path_rejected",
         "data/CON.txt", "not a safe release path"},
        {"line feed in a name, printed escaped", with({{"data/a\nb", "x"}}), {}, "1", {},
         "path_rejected", "data/a\\x0ab", "not a safe release path"},
        {"metadata name at the top", with({{".release.manifest", "x"}}), {}, "1", {},
         "path_rejected", ".release.manifest", "not allowed"},
        {"missing entrypoint", {{"data/pellgard.exe", "c"}}, {}, "1", {}, "missing_entrypoint",
         "pellgard.exe", "entrypoint"},
        {"case duplicates", with({{"data/a.txt", "1"}, {"data/A.txt", "2"}}), {}, "1", {},
         "duplicate_path", "data/a.txt", "differs from data/A.txt only in letter case"},
        {"file and directory differing in case", with({{"data/x", "1"}, {"data/X/y", "2"}}), {},
         "1", {}, "file_directory_conflict", "data/X/y", "is below data/x, which is a file"},
        {"release 0", client, {}, "0", {}, "below_minimum_release"},
        {"other product", client, {}, "1", {"--product", "other"}, "product"},
        {"other channel", client, {}, "1", {"--channel", "stable"}, "channel"},
        {"other platform", client, {}, "1", {"--platform", "linux-x86_64"}, "platform"},
        {"other launcher feature", client, {}, "1", {"--launcher-feature", "x"},
         "launcher_feature"},
        {"newer launcher", client, {}, "1", {"--minimum-launcher", "2"}, "launcher_version"},
        {"key id not a token", client, {}, "1", {}, "key_id", "", "", "bad id"},
        // the command's own values
        {"release with a leading zero", client, {}, "01", {}, "number"},
        {"validity of 0 days", client, {}, "1", {"--valid-days", "0"}, "valid_days"},
        {"validity past 64 bits", client, {}, "1", {"--valid-days", "213503982334601"},
         "valid_days"},
    };
    for (const RefusalCase& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove_all(payload);
        if (!row.files.empty()) writeFiles(payload, row.files);
        if (row.extra) row.extra(payload);
        const Outcome outcome = publish(row.release, row.options, row.id);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        expectRefusal(outcome, row);
        EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
    }
}

// The publisher's check is the trust of its own build, the bootstrap's: the
// test variant publishes only the test key under the compiled key id, and
// the shipped publisher, which trusts this build's key alone, refuses the
// test key. Nothing is written for a release those players would reject.
TEST_F(PublishTest, OnlyWhatTheBuildsPlayersTrustIsPublished) {
    setPayload(baseFiles);
    const fs::path otherKey = dir / "other.pem";
    ASSERT_EQ(publisherRun({"keygen", otherKey.string()}).exitCode, 0);
    struct Case {
        std::string name;
        fs::path program;
        fs::path key;
        std::string id;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"another key id", publisher, testSigningKey, "drune-other-20261009", "key_id"},
        {"another key under the compiled key id", publisher, otherKey, keyId, "bad_signature"},
        {"the shipped publisher with the test key", shippedPublisher, testSigningKey, keyId,
         "bad_signature"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = runProgram(
            row.program,
            {"publish", payload.string(), row.key.string(), row.id, "1", out.string()});
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, reject(row.code));
        EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
    }
}

// Publishing again what is served is a no-op only for the very same
// manifest: the same files and fields at the same issue time (the clock is
// frozen for that). Anything else under the served number is refused, and
// says that nothing was published.
TEST_F(PublishTest, ServedReleaseDecidesBetweenPublishNoOpAndRefusal) {
    const std::string first_day = "2027-01-01 00:00:00";
    const std::string next_day = "2027-01-02 00:00:00";
    const Files first = {{"pellgard.exe", "one"}, {"data/a.bin", "a"}};
    const Files changed = {{"pellgard.exe", "two"}, {"data/a.bin", "a"}};
    setPayload(first);
    const Outcome initial = atTime(first_day, publisher, publishArguments("5"));
    ASSERT_EQ(initial.exitCode, 0) << initial.err;
    const std::string firstManifest = readFile(out / "release.manifest");

    const std::string republished =
        "release.manifest: release 5 is published already, with the same files and other "
        "fields: nothing was published; publish a higher release number, or renew\n";
    struct Step {
        std::string name;
        const Files* files;
        std::string release;
        std::string clock;
        std::string err;  // "" succeeds
        bool replacesManifest;
        std::vector<std::string> extra = {};
    };
    const std::vector<Step> steps = {
        {"lower release", &first, "4", first_day, reject("downgrade"), false},
        {"same release, other content", &changed, "5", first_day,
         reject("same_release_different_digest"), false},
        {"same release, the very same manifest", &first, "5", first_day, "", false},
        {"same release and files, issued later", &first, "5", next_day,
         reject("release_exists") + republished, false},
        {"same release and files, other fields", &first, "5", first_day,
         reject("release_exists") + republished, false, {"--valid-days", "9"}},
        {"higher release", &changed, "6", first_day, "", true},
        {"the earlier release again", &first, "5", first_day, reject("downgrade"), false},
        {"the new release again", &changed, "6", first_day, "", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        setPayload(*step.files);
        const std::string manifestBefore = readFile(out / "release.manifest");
        const std::vector<std::string> treeBefore = listing(out);
        const Outcome outcome =
            atTime(step.clock, publisher, publishArguments(step.release, step.extra));
        const std::string manifestAfter = readFile(out / "release.manifest");
        if (!step.err.empty()) {
            EXPECT_EQ(outcome.exitCode, 2);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, step.err);
        } else {
            EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
            EXPECT_TRUE(outcome.out.starts_with(
                published(std::stoull(step.release), sha256Hex(manifestAfter))))
                << outcome.out;
        }
        EXPECT_EQ(manifestAfter != manifestBefore, step.replacesManifest);
        if (!step.replacesManifest) {
            EXPECT_EQ(listing(out), treeBefore);
        }
    }
    // Earlier release directories stay where clients may still fetch them.
    EXPECT_TRUE(fs::is_directory(out / "releases" / ("5-" + sha256Hex(firstManifest))));
}

// Over successive releases, each changed file gets a compressed form and a
// patch against its earlier versions where they save room, written once and
// named by content; the hint file names exactly those, with their sizes; and
// the bootstrap updates through them to the right bytes.
TEST_F(PublishTest, FormsAndPatchesOfSuccessiveReleases) {
    const auto notes = [](int version) {
        std::string text;
        for (int i = 0; i < 3000; ++i)
            text += "entry " + std::to_string(i) + (i == 1500 ? " changed in " : " of ") +
                    std::to_string(i == 1500 ? version : 0) + "\n";
        return text;
    };
    const auto files = [&](int version) {
        return Files{{"pellgard.exe", clientScript(0)}, {"data/notes.txt", notes(version)}};
    };
    const auto hintsOf = [&] {
        return update::fetch::parseHints(
            readFile(out / "hints" / sha256Hex(readFile(out / "release.manifest"))));
    };
    struct Step {
        const char* name;
        std::vector<std::string> options;
        std::size_t patches;  // of the changed notes, by base
        bool compressed;
    };
    const Step steps[] = {
        {"release 1: a compressed form only", {}, 0, true},
        {"release 2: a patch against release 1", {}, 1, true},
        {"release 3: patches against releases 2 and 1", {}, 2, true},
        {"release 4: one earlier release on request", {"--patch-releases", "1"}, 1, true},
        {"release 5: no forms at level 0", {"--level", "0"}, 0, false},
    };
    StaticServer server(served);
    for (int version = 1; version <= 5; ++version) {
        const Step& step = steps[version - 1];
        SCOPED_TRACE(step.name);
        setPayload(files(version));
        const Outcome outcome = publish(std::to_string(version), step.options);
        ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
        const std::string sha = sha256Hex(notes(version));
        if (version == 5) {
            EXPECT_FALSE(fs::exists(out / "hints" / sha256Hex(readFile(out / "release.manifest"))));
        } else {
            const update::fetch::Hints hints = hintsOf();
            ASSERT_EQ(hints.files.size(), 1u);  // the client script saves nothing
            const update::fetch::Hints::Forms& forms = hints.files.at(0);  // data/notes.txt
            EXPECT_EQ(forms.compressed > 0, step.compressed);
            EXPECT_EQ(fs::file_size(out / "compressed" / (sha + ".zst")), forms.compressed);
            EXPECT_LT(forms.compressed, notes(version).size() / 4);
            ASSERT_EQ(forms.patches.size(), step.patches);
            for (std::size_t k = 0; k < forms.patches.size(); ++k) {
                const auto& patch = forms.patches[k];
                // the newest release first
                EXPECT_EQ(patch.base, sha256Hex(notes(version - 1 - static_cast<int>(k))));
                EXPECT_EQ(fs::file_size(out / "patches" / (patch.base + "-" + sha + ".zst")),
                          patch.size);
                EXPECT_LT(patch.size, forms.compressed);
            }
        }
        const Outcome fetched = runProgram(testProgram, {"fetch", (dir / "store").string()});
        EXPECT_EQ(fetched.exitCode, 0) << fetched.err;
        EXPECT_EQ(update::Installer(dir / "store", policy()).readActive(wallClock()).release,
                  static_cast<std::uint64_t>(version));
    }
}

TEST_F(PublishTest, OutputDirectoryProblemsLeaveNoTemporaries) {
    setPayload(baseFiles);
    struct OutCase {
        std::string name;
        std::function<void()> make;
        std::string code;
    };
    const std::vector<OutCase> cases = {
        {"served manifest unreadable",
         [&] {
             fs::create_directories(out);
             writeFile(out / "release.manifest", "not a manifest\n");
         },
         "served_manifest"},
        {"output directory is a link",
         [&] {
             fs::create_directories(dir / "elsewhere");
             fs::create_directories(out.parent_path());
             fs::create_directory_symlink(dir / "elsewhere", out);
         },
         "reparse_point"},
        {"releases is a file",
         [&] {
             fs::create_directories(out);
             writeFile(out / "releases", "x");
         },
         "not_directory"},
    };
    for (const OutCase& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove_all(served);
        fs::remove_all(dir / "elsewhere");
        row.make();
        const std::vector<std::string> before = listing(out);
        const Outcome outcome = publish("1");
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.err, reject(row.code));
        EXPECT_EQ(listing(out), before);
        EXPECT_EQ(listing(dir / "elsewhere"), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace kelvaris::testing
