// Entry point and commands of the release publisher.
#include "publisher.hpp"

#include "compiled_policy.hpp"
#include "tool_common.hpp"

#include <openssl/crypto.h>
#include <zstd.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <string>

namespace kelvaris::tool::publisher {

namespace {


constexpr std::string_view usageText =
    "Usage:\n"
    "kelvaris-publish keygen KEYFILE\n"
    "    Writes a new Ed25519 private key (PEM, mode 0600; never overwrites) and\n"
    "    prints its public key as 64 hexadecimal digits.\n"
    "kelvaris-publish pubkey KEYFILE\n"
    "    Prints the public key of a private key file.\n"
    "kelvaris-publish publish PAYLOAD KEYFILE KEYID RELEASE OUTDIR [options]\n"
    "    Signs the files under PAYLOAD as release RELEASE and lays out the release\n"
    "    server's tree in OUTDIR. Options (defaults: this build's compiled values):\n"
    "    --product X --channel X --platform X --launcher-feature X\n"
    "    --minimum-launcher N --valid-days N (30)\n"
    "    --level N (19): zstd level of the compressed forms and patches; 0 writes none\n"
    "    --patch-releases N (2): patch each changed file against the file at its\n"
    "        path in this many earlier releases of OUTDIR\n"
    "    Written in this order: releases/N-DIGEST/ (the files), compressed/,\n"
    "    patches/ and hints/DIGEST (forms that save at least a sixteenth, and which\n"
    "    exist), signatures/DIGEST, release.signature, release.manifest. Serve\n"
    "    release.manifest and release.signature with a short max-age (60 s) and no\n"
    "    stale-while-revalidate; everything under releases/, compressed/, patches/,\n"
    "    hints/ and signatures/ is immutable (max-age one year).\n"
    "A release is published only if this build's bootstrap would accept it: signed\n"
    "by the key this build trusts, under its key id.\n"
    "Failures print one line, REJECT and a code, on standard error (exit 2); a\n"
    "refusal about a file of the release adds one line: its path, a colon and\n"
    "the rule it broke.\n";

// What this build signs for, after the usage text: the names its players
// trust, so a studio can see which key id and product a publish must use.
std::string signsFor() {
    return "This build signs for product " + std::string(compiledProduct) + ", channel " +
           std::string(compiledChannel) + ", key id " + std::string(compiledKeyId) +
           "; the entrypoint is " + std::string(compiledEntrypoint) + ".\n";
}

constexpr std::uint64_t secondsPerDay = 86400;
constexpr std::uint64_t defaultValidDays = 30;

int keygen(const fs::path& keyFile) {
    // Checked first for a clear answer; the exclusive create below is what
    // guarantees that no existing file is ever replaced.
    require(!platform::present(keyFile), "key_exists");
    const SigningKey key = SigningKey::generate();
    std::string pem = key.pem();
    try {
        platform::File file(keyFile, platform::File::Mode::New, platform::Access::Private);
        file.write(pem);
        file.flush();
    } catch (...) {
        OPENSSL_cleanse(pem.data(), pem.size());
        throw;
    }
    OPENSSL_cleanse(pem.data(), pem.size());
    std::cout << hexKey(key.publicKey()) << '\n' << std::flush;
    return 0;
}

int pubkey(const fs::path& keyFile) {
    std::cout << hexKey(SigningKey::load(keyFile).publicKey()) << '\n' << std::flush;
    return 0;
}

// "--name value" pairs; an unknown, repeated or incomplete option is "usage".
std::map<std::string, std::string> options(const std::vector<std::string>& arguments,
                                           std::size_t from) {
    static const std::vector<std::string> known = {
        "--product",          "--channel",    "--platform", "--launcher-feature",
        "--minimum-launcher", "--valid-days", "--level",    "--patch-releases"};
    std::map<std::string, std::string> values;
    for (std::size_t i = from; i < arguments.size(); i += 2) {
        require(i + 1 < arguments.size(), "usage");
        require(std::find(known.begin(), known.end(), arguments[i]) != known.end(), "usage");
        require(values.emplace(arguments[i], arguments[i + 1]).second, "usage");
    }
    return values;
}

std::string option(const std::map<std::string, std::string>& values, const std::string& name,
                   std::string_view fallback) {
    const auto found = values.find(name);
    return found == values.end() ? std::string(fallback) : found->second;
}

bool sameFiles(const std::vector<update::Entry>& a, const std::vector<update::Entry>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const update::Entry& x, const update::Entry& y) {
                          return x.path == y.path && x.size == y.size && x.sha256 == y.sha256;
                      });
}

update::Manifest verified(std::string_view bytes, const std::vector<std::uint8_t>& signature,
                          const Signing& signing, std::uint64_t now) {
    update::detail::Offender offender;
    try {
        return update::detail::verifyNaming(bytes, signature, signing.policy, now, offender);
    } catch (const update::Error& error) {
        refuseVerified(error, offender, signing);
    }
}

void receipt(std::uint64_t release, const std::string& digest) {
    std::cout << "PUBLISHED release=" << release << " manifest=" << digest << '\n' << std::flush;
}

int publish(const std::vector<std::string>& arguments) {
    const fs::path payload = arguments[2];
    const fs::path keyFile = arguments[3];
    const fs::path outdir = arguments[6];
    const auto values = options(arguments, 7);

    ReleaseFields fields;
    fields.keyId = arguments[4];
    fields.release = number(arguments[5]);
    fields.product = option(values, "--product", compiledProduct);
    fields.channel = option(values, "--channel", compiledChannel);
    fields.platform = option(values, "--platform", update::Policy{}.platform);
    fields.launcherFeature = option(values, "--launcher-feature", compiledLauncherFeature);
    fields.minimumLauncher = number(option(values, "--minimum-launcher", "1"));
    const std::uint64_t days =
        number(option(values, "--valid-days", std::to_string(defaultValidDays)));
    FormOptions forms;
    const std::uint64_t level = number(option(values, "--level", std::to_string(forms.level)));
    require(level <= static_cast<std::uint64_t>(ZSTD_maxCLevel()), "usage");
    forms.level = static_cast<int>(level);
    const std::uint64_t patchReleases =
        number(option(values, "--patch-releases", std::to_string(forms.patchReleases)));
    require(patchReleases <= 64, "usage");
    forms.patchReleases = static_cast<std::size_t>(patchReleases);

    const SigningKey key = SigningKey::load(keyFile);
    const std::vector<update::Entry> files = scanPayload(payload);

    const std::uint64_t issued = now();
    require(days >= 1 && days <= (std::numeric_limits<std::uint64_t>::max() - issued) /
                                     secondsPerDay,
            "valid_days");
    fields.issued = issued;
    fields.expires = issued + days * secondsPerDay;
    const std::string manifestBytes = manifestText(fields, files);
    const std::vector<std::uint8_t> signature = key.sign(manifestBytes);

    // Whatever this build's bootstrap would refuse is refused here, with the
    // same code, before anything is written: its trust too, so a key or key
    // id its players do not trust is "bad_signature" or "key_id". A refusal
    // about an entry names it.
    const update::Policy policy = compiledPolicy();
    const update::Manifest manifest = verified(
        manifestBytes, signature, Signing{payload, files, manifestBytes.size(), policy}, issued);

    if (const std::optional<Served> served = servedRelease(outdir)) {
        require(manifest.release() >= served->release, "downgrade");
        if (manifest.release() == served->release) {
            require(sameFiles(files, served->files), "same_release_different_digest");
            receipt(served->release, served->digest);
            return 0;
        }
    }
    layOut(outdir, payload, manifest, manifestBytes, signature, forms);
    receipt(manifest.release(), manifest.digest());
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& arguments) {
    const std::size_t n = arguments.size();
    const auto word = [&](std::string_view expected) { return n >= 2 && arguments[1] == expected; };
    if (n == 2 && word("--help")) {
        std::cout << usageText << signsFor() << std::flush;
        return 0;
    }
    if (n == 3 && word("keygen")) return keygen(arguments[2]);
    if (n == 3 && word("pubkey")) return pubkey(arguments[2]);
    if (n >= 7 && word("publish")) return publish(arguments);
    require(false, "usage");
    return 2;
}

}  // namespace kelvaris::tool::publisher

int main(int argc, char** argv) {
    try {
        return kelvaris::tool::publisher::run(std::vector<std::string>(argv, argv + argc));
    } catch (const kelvaris::tool::publisher::Refusal& refusal) {
        std::cerr << "REJECT " << refusal.what() << '\n' << refusal.line() << '\n' << std::flush;
    } catch (const kelvaris::update::Error& error) {
        std::cerr << "REJECT " << error.what() << '\n' << std::flush;
    } catch (...) {
        std::cerr << "REJECT filesystem_or_runtime\n" << std::flush;
    }
    return 2;
}
