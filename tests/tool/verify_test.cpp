// The verify command as a real process: its result line, its rejections and
// the bounds on its input files.
// POSIX processes; the bootstrap's Windows process tests are bootstrap_windows_test.cpp.
#ifndef _WIN32
#include <sys/stat.h>

#include "tool/tool_test_support.hpp"

namespace kelvaris::testing {
namespace {

// Tests write a manifest and a signature as files and hand both paths to the program. No store is
// involved.
class BootstrapVerify : public ::testing::Test {
protected:
    TempDir dir;
    CompiledKey key;
    // The constructor signs with key, so this member has to be declared after it.
    Release release{7, {{"pellgard.exe", clientScript(0)}, {"bin/tool.dll", "dll"}}, key};

    // Passes the paths on without checking them, so tests can name files that are missing or
    // unusable.
    Outcome verify(const fs::path& manifest, const fs::path& signature,
                   const RunOptions& options = {}) {
        return runProgram(testProgram, {"verify", manifest.string(), signature.string()}, options);
    }
};

TEST_F(BootstrapVerify, SignedManifestPrintsOneVerifiedLine) {
    writeFile(dir / "m", release.manifest);
    writeFile(dir / "s", release.signature);
    const Outcome outcome = verify(dir / "m", dir / "s");
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "VERIFIED release=7 manifest=" + release.digest + "\n");
    EXPECT_EQ(outcome.err, "");

    // Relative paths are taken against the current directory.
    RunOptions inDir;
    // Only the child process changes directory; the test's own stays as it is.
    inDir.workingDirectory = dir.path();
    EXPECT_EQ(verify("m", "./s", inDir).out, outcome.out);
}

// Rows for file problems expect codes starting with input_ or signature_length; the others get
// past reading and fail in verification.
TEST_F(BootstrapVerify, RejectionsCarryTheFirstFailingCode) {
    // This base lists no files. The product, key id and expiry variants therefore lack a client as
    // well, and their codes show that those fields are judged before the file list.
    const ManifestText base = compiledManifest(7);
    ManifestText wrongProduct = base;
    wrongProduct.product = "drune773";
    ManifestText expired = base;
    // The two times are in the right order, so being long past is their only fault.
    expired.issued = "1000";
    expired.expires = "2000";
    ManifestText otherKey = base;
    otherKey.keyId = "someone-else";
    ManifestText noClient = base;
    noClient.add("bin/tool.dll", "dll");
    // The allowed client is listed too, so the second name is the only thing left to refuse.
    ManifestText defaultEntrypoint = base;
    defaultEntrypoint.add("pellgard.exe", "x").add("pellgard_gl_x64.exe", "y");

    // Signs the changed text itself, so the signature holds and the content decides.
    const auto signedText = [&](const ManifestText& m) {
        return std::pair{m.text(), key.sign(m.text())};
    };
    std::string tampered = release.manifest;
    // "release" and its tab take 8 characters, so offset 8 is the digit: 7 becomes 8 and the
    // length stays the same.
    tampered[tampered.find("release\t7")+8] = '8';

    struct Case {
        const char* name;
        std::optional<std::string> manifest;  // nullopt: file missing
        std::optional<std::string> signature;
        const char* code;
    };
    // A signature of 65 bytes breaks the read limit, while one of 63 is read and then fails on its
    // length. The oversized manifest has no signature beside it and still gives input_limit, so
    // the manifest is judged before the signature is opened.
    const std::vector<Case> cases = {
        // Input files, the manifest read first.
        {"both files missing", std::nullopt, std::nullopt, "input_open"},
        {"signature missing", release.manifest, std::nullopt, "input_open"},
        {"manifest one byte over the limit", std::string(update::maxManifestBytes + 1, 'a'),
         std::nullopt, "input_limit"},
        {"signature of 63 bytes", release.manifest, release.signature.substr(0, 63),
         "signature_length"},
        {"empty signature", release.manifest, "", "signature_length"},
        {"signature of 65 bytes", release.manifest, release.signature + "x", "input_limit"},
        // A manifest of exactly the limit is read in full and then judged.
        {"manifest of exactly the limit", std::string(update::maxManifestBytes, 'a'),
         release.signature, "bad_signature"},
        // The library's verdicts.
        {"changed byte under the old signature", tampered, release.signature, "bad_signature"},
        {"other product", signedText(wrongProduct).first, signedText(wrongProduct).second,
         "product"},
        {"unknown key id", signedText(otherKey).first, signedText(otherKey).second, "key_id"},
        {"expired", signedText(expired).first, signedText(expired).second, "manifest_time"},
        {"no client", signedText(noClient).first, signedText(noClient).second,
         "missing_entrypoint"},
        {"the library's default entrypoint is not allowed",
         signedText(defaultEntrypoint).first, signedText(defaultEntrypoint).second,
         "path_rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each row keeps files of an earlier row from standing in for a
        // missing one.
        TempDir files;
        if (c.manifest) writeFile(files / "m", *c.manifest);
        if (c.signature) writeFile(files / "s", *c.signature);
        const Outcome outcome = verify(files / "m", files / "s");
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, reject(c.code));
    }
}

TEST_F(BootstrapVerify, PathsThatAreNotLocalOrNotFilesAreRefused) {
    // The signature is a good one, so the manifest path is the only possible cause of a refusal.
    writeFile(dir / "s", release.signature);
    fs::create_directory(dir / "folder");
    fs::create_directory_symlink(dir / "folder", dir / "folder-link");
    // Opening a FIFO for reading normally waits for a writer, and runProgram waits without a time
    // limit, so a blocking open would hang this test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string manifest;
        const char* code;
    };
    // The first two paths are refused for their form alone, before anything is looked up. The
    // others exist but are not regular files, which gives input_open.
    const std::vector<Case> cases = {
        {"network-style path", "//server/share/m", "local_windows_path"},
        {"empty path", "", "local_windows_path"},
        {"a directory", (dir / "folder").string(), "input_open"},
        {"a link to a directory", (dir / "folder-link").string(), "input_open"},
        // refused at once: nothing ever writes into the FIFO
        {"a FIFO", (dir / "fifo").string(), "input_open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = verify(c.manifest, dir / "s");
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, reject(c.code));
    }
}

}  // namespace
}  // namespace kelvaris::testing

#endif  // _WIN32
