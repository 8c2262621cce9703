// The publisher's key commands and its command line, as real processes.
#include "publish/publish_support.hpp"

#include <gtest/gtest.h>

namespace kelvaris::testing {
namespace {

bool isKeyHex(const std::string& text) {
    return text.size() == 65 && text.back() == '\n' &&
           std::all_of(text.begin(), text.end() - 1,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(PublisherKeys, KeygenWritesAPrivateKeyThatPubkeyReadsBack) {
    TempDir dir;
    const fs::path key = dir / "signing.pem";
    const Outcome made = publisherRun({"keygen", key.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_TRUE(isKeyHex(made.out)) << made.out;
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_TRUE(readFile(key).starts_with("-----BEGIN PRIVATE KEY-----\n"));

    const Outcome read = publisherRun({"pubkey", key.string()});
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.out, made.out);

    const Outcome other = publisherRun({"keygen", (dir / "other.pem").string()});
    EXPECT_NE(other.out, made.out);
}

TEST(PublisherKeys, PubkeyMatchesAKeyMadeElsewhere) {
    TempDir dir;
    const KeyPair pair;
    const fs::path key = dir / "k.pem";
    writeFile(key, pair.privatePem());
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    const Outcome read = publisherRun({"pubkey", key.string()});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, pair.publicKeyHex() + "\n");
}

struct KeyFileCase {
    std::string name;
    // Prepares dir/"key" (or leaves it missing).
    std::function<void(const fs::path& key, const fs::path& good)> make;
    std::string code;
};

TEST(PublisherKeys, KeyFilesThatAreRefused) {
    const std::vector<KeyFileCase> cases = {
        {"readable by group",
         [](const fs::path& key, const fs::path& good) {
             fs::copy_file(good, key);
             fs::permissions(key, fs::perms(0640));
         },
         "key_permissions"},
        {"readable by others",
         [](const fs::path& key, const fs::path& good) {
             fs::copy_file(good, key);
             fs::permissions(key, fs::perms(0604));
         },
         "key_permissions"},
        {"writable by group",
         [](const fs::path& key, const fs::path& good) {
             fs::copy_file(good, key);
             fs::permissions(key, fs::perms(0620));
         },
         "key_permissions"},
        {"missing", [](const fs::path&, const fs::path&) {}, "input_open"},
        {"a link to a good key",
         [](const fs::path& key, const fs::path& good) { fs::create_symlink(good, key); },
         "reparse_point"},
        {"a directory", [](const fs::path& key, const fs::path&) { fs::create_directory(key); },
         "not_regular_file"},
        {"not a key",
         [](const fs::path& key, const fs::path&) {
             writeFile(key, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
             fs::permissions(key, fs::perms(0600));
         },
         "key_invalid"},
    };
    for (const KeyFileCase& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path good = dir / "good.pem";
        ASSERT_EQ(publisherRun({"keygen", good.string()}).exitCode, 0);
        const fs::path key = dir / "key";
        row.make(key, good);
        const Outcome outcome = publisherRun({"pubkey", key.string()});
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, reject(row.code));
    }
}

TEST(PublisherKeys, KeygenNeverReplacesAnything) {
    TempDir dir;
    const fs::path existing = dir / "existing.pem";
    writeFile(existing, "keep me");
    const fs::path dangling = dir / "dangling.pem";
    fs::create_symlink(dir / "nowhere", dangling);
    for (const fs::path& target : {existing, dangling}) {
        SCOPED_TRACE(target.filename().string());
        const Outcome outcome = publisherRun({"keygen", target.string()});
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, reject("key_exists"));
    }
    EXPECT_EQ(readFile(existing), "keep me");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(PublisherCommandLine, HelpAndUsageErrors) {
    const Outcome help = publisherRun({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.starts_with("Usage:\n")) << help.out;
    EXPECT_EQ(help.err, "");

    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"no arguments", {}},
        {"help with more", {"--help", "x"}},
        {"unknown word", {"sign", "a"}},
        {"keygen alone", {"keygen"}},
        {"pubkey with two files", {"pubkey", "a", "b"}},
        {"publish short", {"publish", "p", "k", "id", "1"}},
        {"unknown option", {"publish", "p", "k", "id", "1", "o", "--color", "x"}},
        {"option without value", {"publish", "p", "k", "id", "1", "o", "--channel"}},
        {"repeated option",
         {"publish", "p", "k", "id", "1", "o", "--valid-days", "1", "--valid-days", "2"}},
        {"word in capitals", {"KEYGEN", "k"}},
    };
    for (const auto& [name, arguments] : cases) {
        SCOPED_TRACE(name);
        const Outcome outcome = publisherRun(arguments);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, reject("usage"));
    }
}

}  // namespace
}  // namespace kelvaris::testing
