// The publisher's trust roots: the first root (compiled into the
// bootstrap), a draft of the next version, a signature by one key (made
// wherever that key is kept), the signatures combined and the new version
// placed under roots/ once it is a step this build's players accept, and
// the check of a published chain. A root is written once and never
// replaced or removed: players with a damaged stored root walk the chain
// again from their compiled root.
#include "publisher.hpp"

#include "compiled_policy.hpp"
#include "tool_common.hpp"
#include "base/shared.hpp"
#include "verification/paths.hpp"
#include "verification/trust_root.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <map>
#include <string>

namespace kelvaris::tool::publisher {

namespace {

using update::detail::KeyUse;
using update::detail::RootKey;
using update::detail::RootSignature;
using update::detail::TrustRoot;

constexpr std::uint64_t secondsPerDay = 86400;
// Used by root-init and root-next when --valid-days is absent, so leaving the option out never
// produces a root without an expiry.
constexpr std::uint64_t defaultRootDays = 365;

// Compares with the spellings keyUseName gives, so the command line and the root text share one
// vocabulary. An unknown use is "usage".
KeyUse useNamed(std::string_view name) {
    for (const KeyUse use : {KeyUse::Root, KeyUse::Release, KeyUse::RootAndRelease,
                             KeyUse::Retired, KeyUse::Revoked})
        if (update::detail::keyUseName(use) == name) return use;
    require(false, "usage");
    // Not reached, since require(false) throws; it only gives every path a return value.
    return KeyUse::Release;
}

std::array<std::uint8_t, 32> publicKeyOf(std::string_view hex) {
    std::array<std::uint8_t, 32> bytes{};
    require(update::detail::fromHex(hex, bytes), "key_invalid");
    return bytes;
}

// Applies one "--key ID:USE[:HEX]" to the root: a listed id takes the new
// use (and key, when given); another id is added, with its key.
void applyKey(TrustRoot& root, std::string_view spec) {
    const std::size_t first = spec.find(':');
    require(first != std::string_view::npos, "usage");
    const std::string id(spec.substr(0, first));
    std::string_view rest = spec.substr(first + 1);
    // Searched in what follows the first colon. For "ID:USE" this is npos, and substr(0, npos)
    // below then takes all the rest as the use; for "ID:USE:HEX" the use stops at the second
    // colon.
    const std::size_t second = rest.find(':');
    const KeyUse use = useNamed(rest.substr(0, second));
    require(update::detail::token(id), "key_id");
    const auto listed = std::find_if(root.keys.begin(), root.keys.end(),
                                     [&](const RootKey& k) { return k.key.id == id; });
    // Without a key only the use changes and the stored bytes stay, which is how a listed key is
    // retired or revoked without typing it again. A new id has no bytes to fall back on, so it is
    // refused.
    if (second == std::string_view::npos) {
        require(listed != root.keys.end(), "usage");
        listed->use = use;
        return;
    }
    // Decoded before the root is touched, so a bad key leaves the entry as it was.
    const std::array<std::uint8_t, 32> bytes = publicKeyOf(rest.substr(second + 1));
    // A listed id is overwritten in place rather than added again, so applying a spec never gives
    // the root two entries for one id.
    if (listed != root.keys.end()) {
        listed->use = use;
        listed->key.bytes = bytes;
    } else {
        root.keys.push_back({update::PublicKey{id, bytes}, use});
    }
}

// The expiry `days` from now ("valid_days" for 0 or beyond the clock).
std::uint64_t expiryIn(std::uint64_t days) {
    const std::uint64_t issued = now();
    // The bound is tested by division because days * secondsPerDay could wrap in 64 bits and pass
    // as a small number. With it held, the sum below cannot overflow; 365 days adds 31536000
    // seconds.
    require(days >= 1 &&
                days <= (std::numeric_limits<std::uint64_t>::max() - issued) / secondsPerDay,
            "valid_days");
    return issued + days * secondsPerDay;
}

// The options of a root command: each "--key" in order, the others once.
struct RootOptions {
    // Order matters: applyKey runs over these in turn, so a later --key for the same id acts on
    // what the earlier one left.
    std::vector<std::string> keys;
    // Keyed by the option name with its dashes; a missing entry means the command uses its default
    // or the value it inherited.
    std::map<std::string, std::string> values;
};
// `from` is the index just past the command's positional arguments; from there on, everything must
// come as name and value pairs.
RootOptions rootOptions(const std::vector<std::string>& arguments, std::size_t from) {
    RootOptions options;
    for (std::size_t i = from; i < arguments.size(); i += 2) {
        require(i + 1 < arguments.size(), "usage");
        const std::string& name = arguments[i];
        if (name == "--key") {
            options.keys.push_back(arguments[i + 1]);
            continue;
        }
        require(name == "--threshold" || name == "--valid-days" || name == "--product", "usage");
        // emplace does not replace an existing entry, so a repeated option is refused instead of
        // the first or last value winning silently.
        require(options.values.emplace(name, arguments[i + 1]).second, "usage");
    }
    return options;
}

// The document of `root`, checked as players check one on its own.
std::string documentOf(const TrustRoot& root, const update::Policy& policy) {
    // The parsed result is dropped: parseRoot is called for its refusal, so a root that would not
    // read back is never handed to writeNewFile.
    std::string text = update::detail::rootText(root, policy.product);
    update::detail::parseRoot(text, policy);
    return text;
}

void writeNewFile(const fs::path& path, std::string_view bytes) {
    require(!platform::present(path), "publish_target_exists");
    platform::File file(path, platform::File::Mode::New, platform::Access::Public);
    file.write(bytes);
    file.flush();
}

void printRoot(std::string_view what, const TrustRoot& root) {
    std::cout << what << " root=" << root.version << '\n'
              << "EXPIRES " << utcTime(root.expires) << '\n'
              << std::flush;
}

std::string rootName(std::uint64_t version) { return "roots/" + std::to_string(version); }

}  // namespace

// compiledPolicy follows roots only in a build with a compiled trust root. The root commands work
// on chains in any build, so the mode is set here; every other field stays as compiled.
update::Policy chainPolicy() {
    update::Policy policy = compiledPolicy();
    policy.trustRoots = update::Policy::TrustRoots::Followed;
    return policy;
}

// Walks upwards from the compiled root, asking the reader for one version after another, and
// returns the last accepted. With compiled root 1 and roots/2 and roots/3 present, the missing
// roots/4 ends the walk and 3 is returned.
TrustRoot newestRoot(const RootReader& read, const update::Policy& policy) {
    TrustRoot newest = update::detail::compiledRoot(policy);
    // The bound keeps a reader that always has another answer from holding the loop for ever.
    for (std::size_t step = 0; step < update::detail::maxRootSteps * 64; ++step) {
        const std::string name = rootName(newest.version + 1);
        const std::optional<std::string> document = read(name, policy.maxRootBytes);
        // A missing document is the normal end of the chain. A document without its signatures is
        // not: that is refused below as "root_threshold".
        if (!document) break;
        const std::optional<std::string> signatures =
            read(name + ".signatures", policy.maxRootBytes);
        try {
            require(signatures.has_value(), "root_threshold");
            newest = update::detail::nextRoot(newest, *document, *signatures, policy);
        } catch (const update::Error& error) {
            throw Refusal(error, name,
                          "is no step players accept from root " +
                              std::to_string(newest.version));
        }
    }
    return newest;
}

// The reader opens the tree anew on each call and holds its own copy of outdir, so it may outlive
// the argument.
RootReader treeReader(const fs::path& outdir) {
    return [outdir](const std::string& name, std::uint64_t limit) -> std::optional<std::string> {
        // A tree not made yet counts as an empty chain, which lets the first root-publish run
        // before the directory exists.
        if (platform::probe(outdir) == platform::Kind::Missing) return std::nullopt;
        const platform::Directory out = platform::Directory::named(outdir, Missing::Fail);
        if (out.kind(name) == platform::Kind::Missing) return std::nullopt;
        return platform::readSmall(out, name, limit);
    };
}

update::Policy releaseSigning(const fs::path& outdir, std::string_view keyId,
                              const std::array<std::uint8_t, 32>& publicKey) {
    update::Policy policy = compiledPolicy();
    // Without followed roots the compiled key alone counts: the tree is not read and the given key
    // is not compared here.
    if (policy.trustRoots == update::Policy::TrustRoots::Compiled) return policy;
    const TrustRoot newest = newestRoot(treeReader(outdir), policy);
    // This is the library's releasePolicy, which takes the root as well, not the tool's function
    // of the same name.
    const update::Policy releases = update::detail::releasePolicy(policy, newest);
    // Both id and bytes must match; a listed id with other bytes would yield releases signed by a
    // key the root does not name.
    const bool listed = std::any_of(releases.keys.begin(), releases.keys.end(),
                                    [&](const update::PublicKey& k) {
                                        return k.id == keyId && k.bytes == publicKey;
                                    });
    if (!listed)
        throw Refusal(update::Error("key_unlisted"),
                      newest.version == 1 ? "compiled root" : rootName(newest.version),
                      "the newest root (version " + std::to_string(newest.version) +
                          ") lists no release key " + std::string(keyId) +
                          " with this key: publish a root that lists it first");
    return releases;
}

int rootInit(const std::vector<std::string>& arguments) {
    const fs::path file = arguments[2];
    const RootOptions options = rootOptions(arguments, 3);
    // The build that makes the first root may be another than the one that
    // compiles it in (the publisher that made the keys): the product is
    // that build's, or the one given.
    update::Policy policy = chainPolicy();
    if (options.values.contains("--product")) policy.product = options.values.at("--product");
    // Starts with no keys, so the first --key for each id must carry its HEX part.
    TrustRoot root;
    root.version = 1;
    root.threshold = number(options.values.contains("--threshold")
                                ? options.values.at("--threshold")
                                : std::string("1"));
    root.expires = expiryIn(number(options.values.contains("--valid-days")
                                       ? options.values.at("--valid-days")
                                       : std::to_string(defaultRootDays)));
    for (const std::string& key : options.keys) applyKey(root, key);
    writeNewFile(file, documentOf(root, policy));
    printRoot("ROOT", root);
    return 0;
}

int rootNext(const std::vector<std::string>& arguments) {
    const fs::path outdir = arguments[2];
    const fs::path file = arguments[3];
    const RootOptions options = rootOptions(arguments, 4);
    // The product is fixed by this build's policy here; only root-init may name another.
    require(!options.values.contains("--product"), "usage");
    const update::Policy policy = chainPolicy();
    // The draft begins as a copy of the newest root, so keys and threshold carry over unless an
    // option changes them. With newest version 3 the draft is version 4.
    TrustRoot next = newestRoot(treeReader(outdir), policy);
    // Tested before the increment, which would otherwise wrap to 0.
    require(next.version < std::numeric_limits<std::uint64_t>::max(), "number");
    ++next.version;
    if (options.values.contains("--threshold"))
        next.threshold = number(options.values.at("--threshold"));
    // The expiry is not inherited: it is counted afresh from now, even when --valid-days is
    // absent.
    next.expires = expiryIn(number(options.values.contains("--valid-days")
                                       ? options.values.at("--valid-days")
                                       : std::to_string(defaultRootDays)));
    for (const std::string& key : options.keys) applyKey(next, key);
    writeNewFile(file, documentOf(next, policy));
    printRoot("DRAFT", next);
    return 0;
}

int rootSign(const std::vector<std::string>& arguments) {
    const update::Policy policy = chainPolicy();
    const std::string document = read(arguments[2], policy.maxRootBytes);
    // Parsed before the key is loaded, so a malformed document is never signed.
    update::detail::parseRoot(document, policy);
    const SigningKey key = SigningKey::load(arguments[3]);
    RootSignature signature;
    signature.keyId = arguments[4];
    require(update::detail::token(signature.keyId), "key_id");
    // The signature covers the file's exact bytes, so any later edit to the draft, even to white
    // space, needs new signatures.
    const std::vector<std::uint8_t> bytes = key.sign(document);
    std::copy(bytes.begin(), bytes.end(), signature.bytes.begin());
    writeNewFile(arguments[5], update::detail::rootSignaturesText({signature}));
    std::cout << "SIGNED key=" << signature.keyId << '\n' << std::flush;
    return 0;
}

int rootPublish(const std::vector<std::string>& arguments) {
    const fs::path outdir = arguments[2];
    const update::Policy policy = chainPolicy();
    const std::string document = read(arguments[3], policy.maxRootBytes);
    // Every signature once, whichever file brought it.
    std::vector<RootSignature> combined;
    // Signature files start at index 4. If one holds signatures by A and B and another the same B
    // and one by C, three remain.
    for (std::size_t i = 4; i < arguments.size(); ++i)
        for (RootSignature& s : update::detail::parseRootSignatures(
                 read(arguments[i], policy.maxRootBytes), policy))
            if (std::none_of(combined.begin(), combined.end(), [&](const RootSignature& c) {
                    return c.keyId == s.keyId && c.bytes == s.bytes;
                }))
                combined.push_back(std::move(s));
    const std::string signatures = update::detail::rootSignaturesText(combined);
    const TrustRoot newest = newestRoot(treeReader(outdir), policy);
    TrustRoot next;
    try {
        // Runs the same step check as newestRoot, on the very text placed below, so what is
        // accepted here is what later walks read.
        next = update::detail::nextRoot(newest, document, signatures, policy);
    } catch (const update::Error& error) {
        throw Refusal(error, arguments[3],
                      "is no step players accept from root " + std::to_string(newest.version) +
                          ": nothing was published");
    }
    // The last check before any directory is created, so a refusal up to here leaves the tree
    // untouched.
    update::detail::requireCurrent(next, now());
    const platform::Directory out =
        platform::Directory::named(outdir, Missing::Create, platform::Directory::storeCodes,
                                   platform::Access::Public);
    const platform::Directory roots = out.child("roots", Missing::Create,
                                                platform::Directory::storeCodes,
                                                platform::Access::Public);
    // The signatures first: a player that finds the root finds them too.
    const std::string name = std::to_string(next.version);
    placeFile(roots, name + ".signatures", signatures, Existing::Refuse);
    // Placing the document is what extends the chain. If the run stops before this, newestRoot
    // finds no document under that name and still ends at the previous root.
    placeFile(roots, name, document, Existing::Refuse);
    printRoot("PUBLISHED", next);
    return 0;
}

void checkRootExpiry(const TrustRoot& newest, std::uint64_t warnDays) {
    const std::uint64_t at = now();
    const std::string name = newest.version == 1 ? "compiled root" : rootName(newest.version);
    // A root expiring this very second already counts as expired. This test must come first: the
    // unsigned subtraction below would wrap for a past expiry.
    if (newest.expires <= at)
        throw Refusal(update::Error("root_expired"), name,
                      "expired " + utcTime(newest.expires) +
                          ": every player's update is refused until the next root is published");
    // Division drops the part day: with warnDays 10, 863999 seconds left gives 9 and is refused,
    // while 864000 gives 10 and passes. A warnDays of 0 never triggers this.
    if ((newest.expires - at) / secondsPerDay < warnDays)
        throw Refusal(update::Error("expires_soon"), name,
                      "expires " + utcTime(newest.expires) + ", in less than " +
                          std::to_string(warnDays) + " days: sign and publish the next root");
}

// The caller supplies the reader, so the same check serves any source of the chain. Only the
// newest root's expiry is looked at here.
int rootCheck(const RootReader& read, std::uint64_t warnDays) {
    const TrustRoot newest = newestRoot(read, chainPolicy());
    checkRootExpiry(newest, warnDays);
    printRoot("CHECKED", newest);
    return 0;
}

// Expects at least two arguments, the command word being the second. The counts tested here are
// what let each command index its positional arguments without checking again.
int rootCommand(const std::vector<std::string>& arguments) {
    const std::size_t n = arguments.size();
    const std::string& word = arguments[1];
    if (word == "root-init" && n >= 3) return rootInit(arguments);
    if (word == "root-next" && n >= 4) return rootNext(arguments);
    if (word == "root-sign" && n == 6) return rootSign(arguments);
    if (word == "root-publish" && n >= 5) return rootPublish(arguments);
    // Reached for an unknown word and for a known one with too few or, for root-sign, too many
    // arguments.
    require(false, "usage");
    return 2;
}

}  // namespace kelvaris::tool::publisher
