// The trust root document and the step from one version to the next. The
// signatures over a root are checked against the keys of the version that
// is trusted already before anything of the new text is believed; each key
// counts once, however often it is listed or signed.
#include "verification/trust_root.hpp"

#include "base/diagnostics.hpp"
#include "base/shared.hpp"
#include "verification/crypto.hpp"
#include "verification/paths.hpp"
#include "verification/text.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::update::detail {

namespace {

// Both starts include the tab, so a line such as "keys\t3" does not match, and what follows the
// start is the first field itself.
constexpr std::string_view keyStart = "key\t";
constexpr std::string_view signatureStart = "signature\t";

// Read in both directions: useNamed turns text into a use and keyUseName turns a use into text, so
// a use missing here can neither be parsed nor written by name.
constexpr std::pair<KeyUse, std::string_view> useNames[] = {
    {KeyUse::Root, "root"},       {KeyUse::Release, "release"},
    {KeyUse::RootAndRelease, "root+release"}, {KeyUse::Retired, "retired"},
    {KeyUse::Revoked, "revoked"}};

// Retired and Revoked satisfy neither this test nor signsReleases; RootAndRelease satisfies both.
bool signsRoots(KeyUse use) { return use == KeyUse::Root || use == KeyUse::RootAndRelease; }
bool signsReleases(KeyUse use) { return use == KeyUse::Release || use == KeyUse::RootAndRelease; }

// The fields of a line after its start, split at tabs.
std::vector<std::string_view> fields(std::string_view line, std::string_view start) {
    require(line.starts_with(start), "root_format");
    std::vector<std::string_view> parts;
    std::string_view rest = line.substr(start.size());
    // Empty fields are kept and n tabs give n + 1 parts: "a\t\troot" splits into "a", "" and
    // "root". The callers' exact size checks therefore also refuse surplus tabs. The parts view
    // the line and own nothing.
    for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
        parts.push_back(rest.substr(0, tab));
        rest = rest.substr(tab + 1);
    }
    parts.push_back(rest);
    return parts;
}

KeyUse useNamed(std::string_view name) {
    for (const auto& [use, text] : useNames)
        if (text == name) return use;
    fail("root_format");
}

// Runs a reading of a document whose grammar failures (the line reader's
// codes, "integer") are all "root_format" here, said to the diagnostics.
template <class Read>
auto asRootFormat(std::string_view what, const Read& read) {
    try {
        return read();
    } catch (const Error& error) {
        // These three codes keep their meaning for the caller. Any other Error, such as "integer"
        // or "format_line", is written to the diagnostics with its own text first, because that
        // detail is lost once it becomes "root_format".
        if (hasCode(error, "root_format") || hasCode(error, "root_limit") ||
            hasCode(error, "product"))
            throw;
        diagnose(std::string(what) + ": " + error.what());
        fail("root_format");
    }
}

bool sameKey(const PublicKey& a, const PublicKey& b) { return a.bytes == b.bytes; }

// A match on either the bytes or the id is enough. If k1 with bytes A is revoked, then bytes A
// listed as k2 and a different key B named k1 both count as revoked.
bool isRevoked(const TrustRoot& root, const PublicKey& key) {
    return std::any_of(root.keys.begin(), root.keys.end(), [&](const RootKey& listed) {
        return listed.use == KeyUse::Revoked &&
               (sameKey(listed.key, key) || listed.key.id == key.id);
    });
}

// The number of distinct keys with a root use.
std::size_t rootKeyCount(const TrustRoot& root) {
    // Distinct by bytes, not by id, since parseRoot lets one key appear under two ids. Such a key
    // counts once, so a threshold of 2 that rests on it alone is refused.
    std::set<std::array<std::uint8_t, 32>> distinct;
    for (const RootKey& k : root.keys)
        if (signsRoots(k.use)) distinct.insert(k.key.bytes);
    return distinct.size();
}

}  // namespace

std::string_view keyUseName(KeyUse use) {
    for (const auto& [u, text] : useNames)
        if (u == use) return text;
    return {};
}

// The fields are read strictly in the order rootText writes them. The size limit comes before any
// parsing, and the text must name the policy's product.
TrustRoot parseRoot(std::string_view bytes, const Policy& policy) {
    require(bytes.size() <= policy.maxRootBytes, "root_limit");
    return asRootFormat("trust root", [&] {
        portableText(bytes);
        Lines lines{bytes};
        require(lines.next() == rootMagic, "root_format");
        require(lines.value("product") == policy.product, "product");
        TrustRoot root;
        root.version = number(lines.value("version"));
        root.expires = number(lines.value("expires"));
        root.threshold = number(lines.value("root-threshold"));
        const std::uint64_t count = number(lines.value("keys"));
        // A threshold of zero would let nextRoot accept a text with no signatures at all. Bounding
        // count here also bounds the loop below.
        require(root.version >= 1 && root.threshold >= 1 && count >= 1 && count <= maxRootKeys,
                "root_format");
        // Holds views into bytes, which outlives the set. An id may be listed once only, because
        // signatures refer to keys by id.
        std::set<std::string_view> ids;
        bool releaseKey = false;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::vector<std::string_view> parts = fields(lines.next(), keyStart);
            // The order matters: the size is checked before parts are indexed, and the id is
            // recorded only once it is a valid token.
            require(parts.size() == 3 && token(parts[0]) && ids.insert(parts[0]).second,
                    "root_format");
            RootKey key;
            key.key.id = std::string(parts[0]);
            require(fromHex(parts[1], key.key.bytes), "root_format");
            key.use = useNamed(parts[2]);
            releaseKey = releaseKey || signsReleases(key.use);
            root.keys.push_back(std::move(key));
        }
        // Ties count to the lines present: with a key line too many this reads a key instead of
        // "end", and with one too few the loop meets "end" where it needs a key line.
        lines.end();
        // A root its own keys could never sign on from, or one that names no
        // key for releases, is a publishing mistake to refuse at once.
        require(releaseKey && root.threshold <= rootKeyCount(root), "root_format");
        root.bytes = std::string(bytes);
        return root;
    });
}

// No count is stated, so the list runs until "end"; a text that stops earlier fails in next(). An
// empty list and repeated key ids both parse, as rootSigners decides what the signatures are
// worth.
std::vector<RootSignature> parseRootSignatures(std::string_view bytes, const Policy& policy) {
    require(bytes.size() <= policy.maxRootBytes, "root_limit");
    return asRootFormat("trust root signatures", [&] {
        portableText(bytes);
        Lines lines{bytes};
        require(lines.next() == rootSignaturesMagic, "root_format");
        std::vector<RootSignature> signatures;
        for (std::string_view line = lines.next(); line != "end"; line = lines.next()) {
            const std::vector<std::string_view> parts = fields(line, signatureStart);
            RootSignature signature;
            require(parts.size() == 2 && token(parts[0]) && fromHex(parts[1], signature.bytes),
                    "root_format");
            signature.keyId = std::string(parts[0]);
            signatures.push_back(std::move(signature));
        }
        require(lines.at == bytes.size(), "root_format");
        return signatures;
    });
}

// Writes what parseRoot reads but checks nothing itself: an id with a tab or a threshold above the
// number of root keys comes out as text that parseRoot refuses.
std::string rootText(const TrustRoot& root, std::string_view product) {
    std::string text(rootMagic);
    text.append("\nproduct\t").append(product);
    text.append("\nversion\t").append(std::to_string(root.version));
    text.append("\nexpires\t").append(std::to_string(root.expires));
    text.append("\nroot-threshold\t").append(std::to_string(root.threshold));
    text.append("\nkeys\t").append(std::to_string(root.keys.size())).append("\n");
    for (const RootKey& k : root.keys) {
        text.append(keyStart).append(k.key.id).append("\t");
        text.append(hex(k.key.bytes.data(), k.key.bytes.size())).append("\t");
        text.append(keyUseName(k.use)).append("\n");
    }
    return text.append("end\n");
}

std::string rootSignaturesText(const std::vector<RootSignature>& signatures) {
    std::string text(rootSignaturesMagic);
    text.append("\n");
    for (const RootSignature& s : signatures) {
        text.append(signatureStart).append(s.keyId).append("\t");
        text.append(hex(s.bytes.data(), s.bytes.size())).append("\n");
    }
    return text.append("end\n");
}

// A policy without a root document gets one built from its keys: each may sign both roots and
// releases, one signature is enough, and the largest possible expiry keeps requireCurrent from
// refusing it in practice. As it is version 1, the first root that nextRoot accepts after it is
// version 2.
TrustRoot compiledRoot(const Policy& policy) {
    if (!policy.trustRoot.empty()) return parseRoot(policy.trustRoot, policy);
    TrustRoot root;
    root.version = 1;
    root.expires = std::numeric_limits<std::uint64_t>::max();
    root.threshold = 1;
    for (const PublicKey& key : policy.keys) root.keys.push_back({key, KeyUse::RootAndRelease});
    return root;
}

// Counts distinct root keys of signer with a valid signature over exactly these bytes. A signature
// with an unknown id, a key without a root use or a failed check is ignored rather than an error,
// so one list can carry signatures for both the old and the new root. A key already counted is not
// verified again.
std::size_t rootSigners(const TrustRoot& signer, std::string_view bytes,
                        const std::vector<RootSignature>& signatures) {
    std::set<std::array<std::uint8_t, 32>> signers;
    for (const RootSignature& signature : signatures)
        for (const RootKey& k : signer.keys)
            if (signsRoots(k.use) && k.key.id == signature.keyId &&
                !signers.contains(k.key.bytes) && signedWith(k.key, bytes, signature.bytes))
                signers.insert(k.key.bytes);
    return signers.size();
}

// Moves exactly one version forward, so going from 3 to 5 takes two calls. Expiry is not looked at
// here, which lets an expired version still serve as a step; requireCurrent judges it separately.
TrustRoot nextRoot(const TrustRoot& current, std::string_view bytes,
                   std::string_view signatures, const Policy& policy) {
    const std::vector<RootSignature> signed_ = parseRootSignatures(signatures, policy);
    // The trusted keys first: nothing of an unsigned text is read further.
    const std::size_t old = rootSigners(current, bytes, signed_);
    if (old < current.threshold) {
        diagnose("trust root " + std::to_string(current.version + 1) + ": " +
                 std::to_string(old) + " of the " + std::to_string(current.threshold) +
                 " signatures version " + std::to_string(current.version) + " asks for");
        fail("root_threshold");
    }
    TrustRoot next = parseRoot(bytes, policy);
    // Equality refuses both older and skipped versions: from version 4 only 5 passes, while 4 and
    // 6 fail.
    if (next.version != current.version + 1) {
        diagnose("trust root version " + std::to_string(next.version) + " where " +
                 std::to_string(current.version + 1) + " was asked for");
        fail("root_version");
    }
    // The same signatures are counted again, now against the new root's keys. With thresholds of
    // 2, old keys A and B and new keys B and C, signatures by A, B and C satisfy both counts, B
    // serving in each.
    const std::size_t own = rootSigners(next, bytes, signed_);
    if (own < next.threshold) {
        diagnose("trust root " + std::to_string(next.version) + ": " + std::to_string(own) +
                 " of the " + std::to_string(next.threshold) + " signatures of its own keys");
        fail("root_threshold");
    }
    // Revocation is permanent: each revoked key must be listed as revoked again, matched by its
    // bytes, so its id may change. Dropping the line or turning the use into retired fails.
    for (const RootKey& k : current.keys)
        if (k.use == KeyUse::Revoked &&
            std::none_of(next.keys.begin(), next.keys.end(), [&](const RootKey& listed) {
                return listed.use == KeyUse::Revoked && sameKey(listed.key, k.key);
            }))
            fail("root_unrevoked");
    return next;
}

void requireCurrent(const TrustRoot& newest, std::uint64_t now) {
    // The expiry moment itself is already too late: with expires at 1000, 999 passes and 1000
    // fails.
    if (now < newest.expires) return;
    diagnose("trust root " + std::to_string(newest.version) + " expired at " +
             std::to_string(newest.expires));
    fail("root_expired");
}

Policy releasePolicy(const Policy& compiled, const TrustRoot& newest) {
    Policy policy = compiled;
    // The compiled keys lose their standing here and count only if newest lists them; the rest of
    // the policy is kept.
    policy.keys.clear();
    // The revocation test is still needed after the use test, since the same bytes or id may also
    // be listed as revoked. The cap matches the limit checkPolicy enforces. If no key remains,
    // checkPolicy fails with "no_trusted_keys".
    for (const RootKey& k : newest.keys)
        if (signsReleases(k.use) && !isRevoked(newest, k.key) && policy.keys.size() < maxPolicyKeys)
            policy.keys.push_back(k.key);
    return policy;
}

// Accepts more keys than releasePolicy: retired, root-only and compiled ones follow the release
// keys.
Policy storedPolicy(const Policy& compiled, const TrustRoot& newest) {
    Policy policy = releasePolicy(compiled, newest);
    const auto add = [&](const PublicKey& key) {
        // An id already present keeps its first key, because checkPolicy refuses a policy with a
        // repeated id.
        const bool named = std::any_of(policy.keys.begin(), policy.keys.end(),
                                       [&](const PublicKey& k) { return k.id == key.id; });
        if (!named && !isRevoked(newest, key) && policy.keys.size() < maxPolicyKeys)
            policy.keys.push_back(key);
    };
    // The order decides who gets the remaining places: with six release keys, one retired and two
    // root keys, the second root key and all compiled keys are left out at the limit of eight.
    for (const KeyUse use : {KeyUse::Retired, KeyUse::Root})
        for (const RootKey& k : newest.keys)
            if (k.use == use) add(k.key);
    for (const PublicKey& key : compiled.keys) add(key);
    return policy;
}

// Judges by the key id the manifest states, without verifying any signature. Returning quietly
// means only that no revoked id was found, not that the manifest is valid.
void refuseRevoked(const TrustRoot& newest, std::string_view manifest) {
    // The key-id line is the fifth: magic, product, channel, platform.
    Lines lines{manifest};
    std::string_view line;
    try {
        for (int i = 0; i < 5; ++i) line = lines.next();
    } catch (const Error&) {
        return;  // no key-id to judge: the manifest's own verification refuses it
    }
    constexpr std::string_view field = "key-id\t";
    if (!line.starts_with(field)) return;
    const std::string_view id = line.substr(field.size());
    for (const RootKey& k : newest.keys)
        if (k.use == KeyUse::Revoked && k.key.id == id) {
            diagnose("a release signed by the revoked key " + std::string(id));
            fail("key_revoked");
        }
}

}  // namespace kelvaris::update::detail
