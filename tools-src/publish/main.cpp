// Entry point and commands of the release publisher.
#include "publisher.hpp"

#include "compiled_policy.hpp"
#include "fetch/forms.hpp"
#include "tool_common.hpp"
#include "verification/manifest.hpp"
#include "verification/release.hpp"
#include "verification/text.hpp"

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


// Turns the command line into one of the publisher's commands and its outcome into an exit status.
// main hands the arguments to run, which picks a command by its word and argument count; failures
// come back to main as exceptions, become a REJECT line and end in status 2. publish and renew
// share one path: gather fields and files, sign, verify the result as a player would, compare it
// with what OUTDIR serves, then write the tree with the manifest last. They differ in their
// source: publish takes options and a payload scan, renew the release already served. Nothing is
// written to OUTDIR by either before the signed manifest has passed verification.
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
    "    --bootstrap FILE: the release carries FILE, a build of the bootstrap, as\n"
    "        this build's bootstrap path; start puts it in place of the players'\n"
    "        launcher. Its launcher version (read from the program) must be at\n"
    "        least --minimum-launcher, as must a bootstrap the payload holds.\n"
    "    Written in this order: releases/N-DIGEST/ (the files), compressed/,\n"
    "    patches/ and hints/DIGEST (forms that save at least a sixteenth, and which\n"
    "    exist), signatures/DIGEST, release.signature, release.manifest. Serve\n"
    "    release.manifest and release.signature with a short max-age (60 s) and no\n"
    "    stale-while-revalidate; everything under releases/, compressed/, patches/,\n"
    "    hints/ and signatures/ is immutable (max-age one year).\n"
    "kelvaris-publish renew KEYFILE KEYID OUTDIR [--valid-days N (30)]\n"
    "    Publishes the release OUTDIR serves again as the next release number,\n"
    "    with the same files and fields but its key id, issue and expiry times;\n"
    "    its files are linked from the served release (copied where no link can\n"
    "    be made) and its hint file is the served one's. Players download only\n"
    "    the manifest and its signature. Only the newest release of OUTDIR is\n"
    "    renewed.\n"
    "kelvaris-publish check OUTDIR-or-BASE-URL [--warn-days N (7)] [--release N]\n"
    "    Verifies the release.manifest and release.signature a tree or a base URL\n"
    "    serves as this build's players would, and fails (REJECT expires_soon)\n"
    "    when they expire in less than N days. Prints CHECKED release=N\n"
    "    manifest=DIGEST and EXPIRES as publish prints it. A base URL is read\n"
    "    exactly as a player reads it (signature by digest, hint file, every file\n"
    "    and form, each hashed): one line on standard error per PROBLEM (what\n"
    "    fails a player's update: a file missing or wrong, a stale manifest, below\n"
    "    --release or below what the server serves past its caches) and per\n"
    "    WARNING (what costs players: a form that falls back, a cache header that\n"
    "    hurts); any problem fails the check. Run it against every mirror.\n"
    "kelvaris-publish root-init ROOTFILE --key ID:USE:HEX... [--threshold N (1)]\n"
    "        [--valid-days N (365)] [--product X (this build's)]\n"
    "    Writes trust root version 1 to ROOTFILE (never replacing a file), for the\n"
    "    build's KELVARIS_TRUST_ROOT_FILE. Each --key lists a public key (HEX, as\n"
    "    pubkey prints it) under ID for a USE: root (signs the next root), release\n"
    "    (signs manifests), root+release, retired (signs nothing new; the releases\n"
    "    it signed that players hold stay trusted) or revoked (trusted for nothing,\n"
    "    stored releases included). --threshold: root keys that sign the next root.\n"
    "kelvaris-publish root-next OUTDIR ROOTFILE [--key ID:USE[:HEX]]...\n"
    "        [--threshold N] [--valid-days N (365)]\n"
    "    Writes the draft of the next version of the newest root OUTDIR serves (the\n"
    "    compiled root when it serves none) to ROOTFILE: its keys and threshold,\n"
    "    each --key changing the use (and key) of a listed ID or adding one.\n"
    "kelvaris-publish root-sign ROOTFILE KEYFILE KEYID SIGFILE\n"
    "    Signs a root with one key, as the key id the roots list it under, into\n"
    "    SIGFILE; each key signs on its own machine.\n"
    "kelvaris-publish root-publish OUTDIR ROOTFILE SIGFILE...\n"
    "    Combines the signatures and places roots/N.signatures, then roots/N, in\n"
    "    OUTDIR, once the root is the next version that players accept: signed by\n"
    "    a threshold of the current root's root keys and of its own, unexpired,\n"
    "    every revoked key still revoked. A root is never replaced: serve roots/\n"
    "    as immutable, and a 404 below it with a short max-age (60 s).\n"
    "kelvaris-publish root-check OUTDIR-or-BASE-URL [--warn-days N (30)]\n"
    "    Follows the chain served as players do; prints CHECKED root=N and EXPIRES;\n"
    "    fails (REJECT expires_soon) when the newest root expires in less than N days.\n"
    "With a build's trust root, publish and renew sign only with a release key of\n"
    "the newest root OUTDIR serves (REJECT key_unlisted), and check verifies with\n"
    "its release keys.\n"
    "publish and renew print PUBLISHED release=N manifest=DIGEST, then EXPIRES and\n"
    "the manifest's expiry in UTC (EXPIRES 2027-01-29T00:00:00Z): serve a renewal\n"
    "before then.\n"
    "Publishing a release number OUTDIR serves already is refused unless the\n"
    "manifest would be the same (REJECT release_exists; nothing is published):\n"
    "publish a higher number, or renew.\n"
    "A release is published only if this build's bootstrap would accept it: signed\n"
    "by the key this build trusts, under its key id.\n"
    "Failures print one line, REJECT and a code, on standard error (exit 2); a\n"
    "refusal about a file of the release adds one line: its path, a colon and\n"
    "the rule it broke.\n";

// What this build signs for, after the usage text: the names its players
// trust, so a studio can see which key id and product a publish must use.
std::string signsFor() {
    // These values are compiled in, so the line describes this binary and not the state of any
    // OUTDIR.
    return "This build signs for product " + std::string(compiledProduct) + ", channel " +
           std::string(compiledChannel) + ", key id " + std::string(compiledKeyId) +
           "; the entrypoint is " + std::string(compiledEntrypoint) + ".\n";
}

constexpr std::uint64_t secondsPerDay = 86400;
constexpr std::uint64_t defaultValidDays = 30;

// Creates a key pair, stores the private half and prints the public half. The printing comes last,
// after the flush, so a public key that appears on standard output has its private key in the file
// already.
int keygen(const fs::path& keyFile) {
    // Checked first for a clear answer; the exclusive create below is what
    // guarantees that no existing file is ever replaced.
    require(!platform::present(keyFile), "key_exists");
    const SigningKey key = SigningKey::generate();
    // A plain string holds the private key here, so both ways out of the block below must wipe it
    // by hand.
    std::string pem = key.pem();
    try {
        // Mode::New makes the creation exclusive, and Access::Private is needed for later use:
        // SigningKey::load refuses a key file that is not its owner's only.
        platform::File file(keyFile, platform::File::Mode::New, platform::Access::Private);
        file.write(pem);
        file.flush();
    } catch (...) {
        // Creating, writing or flushing the file may throw; the text is wiped before the error
        // goes on to main.
        OPENSSL_cleanse(pem.data(), pem.size());
        throw;
    }
    OPENSSL_cleanse(pem.data(), pem.size());
    std::cout << hexKey(key.publicKey()) << '\n' << std::flush;
    return 0;
}

int pubkey(const fs::path& keyFile) {
    // Loading applies the same checks as signing does, so a key file with open permissions or an
    // encrypted key is refused here too, although only the public half is printed.
    std::cout << hexKey(SigningKey::load(keyFile).publicKey()) << '\n' << std::flush;
    return 0;
}

// The names options() accepts for each command. A new option needs its name here as well as a
// matching option() call, or it is refused as "usage".
const std::vector<std::string> publishOptions = {
    "--product",          "--channel",    "--platform", "--launcher-feature",
    "--minimum-launcher", "--valid-days", "--level",    "--patch-releases",
    "--bootstrap"};
const std::vector<std::string> renewOptions = {"--valid-days"};
const std::vector<std::string> checkOptions = {"--warn-days", "--release"};

// "--name value" pairs of the known names; an unknown, repeated or
// incomplete option is "usage".
std::map<std::string, std::string> options(const std::vector<std::string>& arguments,
                                           std::size_t from,
                                           const std::vector<std::string>& known) {
    // Reads pairs from index `from`, the first argument after the command's fixed ones. For
    // publish that is 7: program, command and five operands take 0 to 6. With no options the loop
    // does not run and the map is empty, leaving each option() call its fallback.
    std::map<std::string, std::string> values;
    for (std::size_t i = from; i < arguments.size(); i += 2) {
        // A name at the very end has no value; this must be tested before arguments[i + 1] is read
        // below.
        require(i + 1 < arguments.size(), "usage");
        require(std::find(known.begin(), known.end(), arguments[i]) != known.end(), "usage");
        // emplace does not overwrite, and its second result is false for a name already present,
        // which is how a repeated option is caught.
        require(values.emplace(arguments[i], arguments[i + 1]).second, "usage");
    }
    return values;
}

std::string option(const std::map<std::string, std::string>& values, const std::string& name,
                   std::string_view fallback) {
    // An option given with an empty value counts as found and yields the empty string, not the
    // fallback. For --bootstrap and --release the fallback is empty too, so both cases mean the
    // same there.
    const auto found = values.find(name);
    return found == values.end() ? std::string(fallback) : found->second;
}

// Compares position by position, so both lists must be in the same order; the same files in
// another order count as different. Lists of unequal length are unequal, without reading past the
// shorter one.
bool sameFiles(const std::vector<PayloadFile>& a, const std::vector<PayloadFile>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const PayloadFile& x, const PayloadFile& y) {
                          return x.path == y.path && x.size == y.size && x.sha256 == y.sha256;
                      });
}

// Checks a signature and parses the manifest in one step. verifyNaming records in `offender` what
// a refusal is about, and refuseVerified uses that with the file list in `signing` to name it.
update::Manifest verified(std::string_view bytes, const std::vector<std::uint8_t>& signature,
                          const Signing& signing, std::uint64_t now) {
    update::detail::Offender offender;
    try {
        return update::detail::verifyNaming(bytes, signature, signing.policy, now, offender);
    } catch (const update::Error& error) {
        // This call has to leave by throwing: no return follows it, and the function must yield a
        // Manifest.
        refuseVerified(error, offender, signing);
    }
}

// The served release and when its manifest expires: the date by which the
// next release or renewal must be served.
void receipt(const update::Manifest& manifest, std::uint64_t expires) {
    // Printed only once the release is in place or found to be served already, so a script can
    // take this line as proof of success.
    std::cout << "PUBLISHED release=" << manifest.release() << " manifest=" << manifest.digest()
              << '\n'
              << "EXPIRES " << utcTime(expires) << '\n'
              << std::flush;
}

// The issue time now and the expiry `days` later ("valid_days" when the days
// are 0 or reach past the clock's range).
void validity(ReleaseFields& fields, std::uint64_t days) {
    const std::uint64_t issued = now();
    // Dividing the room left above `issued` avoids the overflow that multiplying first could
    // cause: any days that pass keep issued + days * 86400 within 64 bits. For 30 days the expiry
    // is 2592000 seconds after the issue time.
    require(days >= 1 && days <= (std::numeric_limits<std::uint64_t>::max() - issued) /
                                     secondsPerDay,
            "valid_days");
    // Both fields come from the one clock reading tested above, so the span between them is
    // exactly the requested days.
    fields.issued = issued;
    fields.expires = issued + days * secondsPerDay;
}

std::uint64_t validDays(const std::map<std::string, std::string>& values) {
    return number(option(values, "--valid-days", std::to_string(defaultValidDays)));
}

// A release signed and checked, not yet written.
struct Signed {
    // The exact text the signature covers. placeSigned must write these bytes unchanged, since a
    // manifest encoded anew could differ and fail verification.
    std::string bytes;
    std::vector<std::uint8_t> signature;
    // Comes out of verifying `bytes`, so its entries and digest describe what was signed.
    update::Manifest manifest;
};

// Signs the manifest of fields and files. Whatever this build's bootstrap
// would refuse is refused here, with the same code, before anything is
// written: its trust too, so a key or key id its players do not trust is
// "bad_signature" or "key_id". A refusal about an entry names it.
Signed sign(const SigningKey& key, const ReleaseFields& fields,
            const std::vector<PayloadFile>& files, const fs::path& source,
            const fs::path& outdir) {
    std::string bytes = manifestText(fields, files);
    std::vector<std::uint8_t> signature = key.sign(bytes);
    // The policy is worked out from OUTDIR, the key id and the public half of the signing key,
    // before the signature is judged against it.
    const update::Policy policy = releaseSigning(outdir, fields.keyId, key.publicKey());
    // The issue time serves as the current time, so the verdict does not depend on a second clock
    // reading.
    update::Manifest manifest =
        verified(bytes, signature, Signing{source, files, bytes.size(), policy}, fields.issued);
    // The moves must wait until here, because the verification above reads both the text and the
    // signature.
    return {std::move(bytes), std::move(signature), std::move(manifest)};
}

// Whether OUTDIR serves this very release already (then nothing is to be
// written). A lower release than the served one is "downgrade"; the served
// release number with other files is "same_release_different_digest", with
// the same files but other fields "release_exists": a second manifest under
// one number would leave players with either.
bool servedAlready(const fs::path& outdir, const Signed& release,
                   const std::vector<PayloadFile>& files) {
    // Reads OUTDIR afresh. If it serves release 5, then 4 is refused as a downgrade, 6 returns
    // false and gets written, and 5 goes on to the comparison of files and digest. An OUTDIR that
    // serves nothing accepts any number.
    const std::optional<Served> served = servedRelease(outdir);
    if (!served) return false;
    require(release.manifest.release() >= served->release, "downgrade");
    if (release.manifest.release() != served->release) return false;
    // Files are compared before digests so that the two refusals stay apart: other files under a
    // used number, or the same files with other fields.
    require(sameFiles(files, served->files), "same_release_different_digest");
    if (served->digest == release.manifest.digest()) return true;
    throw Refusal(update::Error("release_exists"), "release.manifest",
                  "release " + std::to_string(served->release) +
                      " is published already, with the same files and other fields: nothing "
                      "was published; publish a higher release number, or renew");
}

// Runs the publish command. Options, key, payload and bootstrap are all checked before signing,
// and signing before the first write, so a refusal in those steps leaves the served release as it
// was. The caller guarantees at least seven arguments, which makes the fixed indexes below valid.
int publish(const std::vector<std::string>& arguments) {
    const fs::path payload = arguments[2];
    const fs::path keyFile = arguments[3];
    const fs::path outdir = arguments[6];
    const auto values = options(arguments, 7, publishOptions);

    ReleaseFields fields;
    fields.keyId = arguments[4];
    fields.release = number(arguments[5]);
    fields.product = option(values, "--product", compiledProduct);
    fields.channel = option(values, "--channel", compiledChannel);
    // The default is the platform a default-constructed Policy carries, the same type the manifest
    // is verified against.
    fields.platform = option(values, "--platform", update::Policy{}.platform);
    fields.launcherFeature = option(values, "--launcher-feature", compiledLauncherFeature);
    fields.minimumLauncher = number(option(values, "--minimum-launcher", "1"));
    const std::uint64_t days = validDays(values);
    FormOptions forms;
    const std::uint64_t level = number(option(values, "--level", std::to_string(forms.level)));
    // The bound is tested on the 64-bit value, before the cast to int, so a huge number cannot
    // wrap into a valid level. The limit is asked of the linked zstd library; where it is 22, a
    // level of 23 is "usage".
    require(level <= static_cast<std::uint64_t>(ZSTD_maxCLevel()), "usage");
    forms.level = static_cast<int>(level);
    const std::uint64_t patchReleases =
        number(option(values, "--patch-releases", std::to_string(forms.patchReleases)));
    require(patchReleases <= 64, "usage");
    forms.patchReleases = static_cast<std::size_t>(patchReleases);

    const SigningKey key = SigningKey::load(keyFile);
    std::vector<PayloadFile> files = scanPayload(payload);
    // Copying keeps the published files apart from PAYLOAD. Were they linked, a later edit in
    // place of a payload file would also change the released bytes.
    const Origin origin{payload, Transfer::Copy, option(values, "--bootstrap", "")};
    // Must come before the check and the signing below, both of which work on this list: a
    // bootstrap added later would not be in the signed manifest.
    if (!origin.bootstrap.empty()) addBootstrap(files, origin.bootstrap);
    checkBootstrap(origin, files, fields.minimumLauncher);
    // The clock is read after the scan, so time spent hashing a large payload does not eat into
    // the validity.
    validity(fields, days);
    const Signed release = sign(key, fields, files, payload, outdir);
    // When OUTDIR already serves this very manifest, all writes are skipped and only the receipt
    // is printed.
    if (!servedAlready(outdir, release, files)) {
        // The order matters: placeSigned replaces release.manifest, so a failure in the files or
        // the forms leaves players on the previous release.
        placeRelease(outdir, origin, release.manifest);
        writeForms(outdir, release.manifest, forms);
        placeSigned(outdir, release.manifest, release.bytes, release.signature);
    }
    receipt(release.manifest, fields.expires);
    return 0;
}

// The release OUTDIR serves, which must be the newest of its tree: a release
// directory above it (a publish that stopped before its manifest) would be
// passed over by a renewal.
Served newestServed(const fs::path& outdir) {
    // An OUTDIR without a served release has nothing to renew and ends here as "renew_no_release".
    const std::optional<Served> served = servedRelease(outdir);
    require(served.has_value(), "renew_no_release");
    const std::uint64_t newest = newestReleaseDirectory(outdir);
    // For example, with release 7 served and a directory for release 8 left in releases/, a
    // renewal would take the number 8 a second time, so it is refused.
    if (newest > served->release)
        throw Refusal(update::Error("renew_not_newest"), "release.manifest",
                      "serves release " + std::to_string(served->release) +
                          ", and releases/ holds release " + std::to_string(newest) +
                          ": only the newest release is renewed; nothing was published");
    // renew adds one to this number; at the largest 64-bit value the sum would wrap to 0.
    require(served->release < std::numeric_limits<std::uint64_t>::max(), "number");
    return *served;
}

// The renewed release's hint file is the served release's: the files, their
// order and so their indexes are the same, and every form it names stays.
void copyHints(const fs::path& outdir, const std::string& from, const update::Manifest& to) {
    // Hint files are named by manifest digest, and a renewal has a new digest, so the same content
    // needs a second name. A tree without a hints folder, or without a file for the served digest,
    // is accepted and nothing is copied.
    const platform::Directory out = platform::Directory::named(outdir, Missing::Fail);
    if (out.kind("hints") != platform::Kind::Directory) return;
    const platform::Directory hints = out.child("hints", Missing::Fail);
    if (hints.kind(from) != platform::Kind::Regular) return;
    // The read is capped at the size limit of the fetch code, and Existing::Refuse keeps a hint
    // file already under the new digest from being replaced.
    placeFile(hints, to.digest(), platform::readSmall(hints, from, update::fetch::maxHintBytes),
              Existing::Refuse);
}

// Runs the renew command: the served fields and file list are reused, and only key id, release
// number, issue and expiry times change. With release 7 served, the renewal is release 8. PAYLOAD
// is not needed, as the files come from the served release's own directory.
int renew(const std::vector<std::string>& arguments) {
    const fs::path keyFile = arguments[2];
    const fs::path outdir = arguments[4];
    const auto values = options(arguments, 5, renewOptions);
    const std::uint64_t days = validDays(values);

    const SigningKey key = SigningKey::load(keyFile);
    const Served served = newestServed(outdir);
    ReleaseFields fields = served.fields;
    fields.keyId = arguments[3];
    fields.release = served.release + 1;
    validity(fields, days);
    // Built with the same releaseName call that placeRelease uses to name a release directory, so
    // number and digest together lead back to the served files.
    const fs::path source =
        outdir / "releases" / update::detail::releaseName(served.release, served.digest);
    const Signed release = sign(key, fields, served.files, source, outdir);
    // The number was chosen as the served one plus one, but OUTDIR is read again here. If another
    // publish has meanwhile served a higher release, this renewal ends as "downgrade".
    if (!servedAlready(outdir, release, served.files)) {
        // Published files do not change, so they can be linked instead of copied. The empty
        // bootstrap path makes placeRelease treat a bootstrap in the served release like any other
        // file.
        placeRelease(outdir, Origin{source, Transfer::Link, {}}, release.manifest);
        // Placed before the manifest, so that the hint file is already there when players first
        // see the new digest.
        copyHints(outdir, served.digest, release.manifest);
        placeSigned(outdir, release.manifest, release.bytes, release.signature);
    }
    receipt(release.manifest, fields.expires);
    return 0;
}

}  // namespace

// Chooses the command. Counts include the program name, so "keygen KEYFILE" is 3. Commands without
// options need an exact count, publish and renew a minimum, with options() judging the rest. A
// known word with a wrong count falls through to "usage", except for the root commands.
int run(const std::vector<std::string>& arguments) {
    const std::size_t n = arguments.size();
    // The size test comes first, so arguments[1] is not read when the program is started without
    // arguments.
    const auto word = [&](std::string_view expected) { return n >= 2 && arguments[1] == expected; };
    if (n == 2 && word("--help")) {
        std::cout << usageText << signsFor() << std::flush;
        return 0;
    }
    if (n == 3 && word("keygen")) return keygen(arguments[2]);
    if (n == 3 && word("pubkey")) return pubkey(arguments[2]);
    if (n >= 7 && word("publish")) return publish(arguments);
    if (n >= 5 && word("renew")) return renew(arguments);
    // One operand plus none, one or two option pairs give 3, 5 or 7 arguments.
    if ((n == 3 || n == 5 || n == 7) && word("check")) {
        const auto values = options(arguments, 3, checkOptions);
        // Stays empty when --release is not given, so that check can tell "no number asked for"
        // from a number.
        std::optional<std::uint64_t> published;
        if (const std::string release = option(values, "--release", ""); !release.empty())
            published = number(release);
        return check(arguments[2], number(option(values, "--warn-days", "7")), published);
    }
    if (n >= 2 && arguments[1].starts_with("root-")) {
        // root-check is handled here, while the other root- words, and a root-check with another
        // count, go to rootCommand.
        if ((n == 3 || n == 5) && word("root-check")) {
            const auto values = options(arguments, 3, checkOptions);
            return rootCheck(readerOf(arguments[2]),
                             number(option(values, "--warn-days", "30")));
        }
        return rootCommand(arguments);
    }
    // The false condition raises the "usage" error that main reports; the return after it only
    // gives the function a value on every path.
    require(false, "usage");
    return 2;
}

}  // namespace kelvaris::tool::publisher

int main(int argc, char** argv) {
    try {
        return kelvaris::tool::publisher::run(std::vector<std::string>(argv, argv + argc));
    } catch (const kelvaris::tool::publisher::Refusal& refusal) {
        // A Refusal carries a second line that says what was refused, and this handler is the one
        // that prints it.
        std::cerr << "REJECT " << refusal.what() << '\n' << refusal.line() << '\n' << std::flush;
    } catch (const kelvaris::update::Error& error) {
        std::cerr << "REJECT " << error.what() << '\n' << std::flush;
    } catch (...) {
        // Catches what is left, such as a standard library exception, so that it too ends in one
        // REJECT line and status 2 instead of terminating the program.
        std::cerr << "REJECT filesystem_or_runtime\n" << std::flush;
    }
    return 2;
}
