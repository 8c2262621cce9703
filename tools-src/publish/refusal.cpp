// Refusals that name the entry they are about: which file of the payload, or
// of the manifest being signed, broke which rule of this build. A studio
// publishing thousands of files finds the one to fix from the line alone.
#include "publisher.hpp"

#include "base/shared.hpp"
#include "verification/manifest.hpp"
#include "verification/paths.hpp"
#include "verification/release.hpp"
#include "verification/text.hpp"

#include <string>

namespace kelvaris::tool::publisher {

namespace {

std::string number(std::uint64_t value) { return std::to_string(value); }

// What a payload file or directory that could not be taken broke, by code.
std::string readingRule(std::string_view code) {
    // Each text continues the path that Refusal::line puts before it, so it starts with a verb and
    // has no final stop.
    if (code == "reparse_point")
        return "is a link: a release holds only regular files and directories";
    if (code == "not_regular_file") return "is neither a regular file nor a directory";
    if (code == "file_read") return "cannot be read";
    // Reached only when refuseReading is called directly: refusePayloadEntry words this code
    // itself, with the size the walk saw.
    if (code == "file_limit")
        return "grew past the " + number(update::maxFileBytes) +
               " bytes one file may have in this build while the release was being published";
    if (code == "payload_changed") return "changed while the release was being published";
    // Codes without wording of their own, such as "file_open_or_lock", stay visible in the text.
    return "cannot be opened for reading (" + std::string(code) + ")";
}

// Written by hand beside the rule that safePath applies; a change to that rule has to be repeated
// here.
constexpr std::string_view unsafePath =
    "is not a safe release path: 1 to 240 bytes; '/'-separated parts of letters, digits, "
    "space and + - . _; no empty, '.' or '..' part, none starting with a space or ending in a "
    "space or '.', no device name (con, prn, aux, nul, com0-9, lpt0-9)";

std::string tooLarge(std::uint64_t size) {
    return "is " + number(size) + " bytes, more than the " + number(update::maxFileBytes) +
           " one file may have in this build (KELVARIS_MAX_FILE_BYTES)";
}

std::string listed(const std::vector<std::string>& texts) {
    std::string out;
    // The separator goes before every element but the first: "a" and "b" give "a, b", and an empty
    // list gives an empty text.
    for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
    return out;
}

}  // namespace

// The base is copied from the original error, so the code stays what it was and handlers of
// update::Error still catch this.
Refusal::Refusal(const update::Error& error, std::string path, std::string rule)
    : update::Error(error), path_(std::move(path)), rule_(std::move(rule)) {}

Refusal::~Refusal() = default;

std::string Refusal::line() const {
    std::string out;
    for (const char c : path_) {
        // Plain char may be signed; without the cast, bytes from 128 up could be negative. A tab
        // in a name is written as \x09, and the backslash is escaped too, so a name that spells
        // out those four characters reads differently.
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte >= 32 && byte <= 126 && byte != '\\')
            out += c;
        else
            out += "\\x" + update::detail::hex(&byte, 1);
    }
    return out + ": " + rule_;
}

bool aboutPayload(const update::Error& error) {
    const std::string_view code = error.what();
    // Every code readingRule has a text for is listed here, plus "file_open_or_lock"; a code added
    // to one of the two usually belongs in the other.
    return code == "file_open_or_lock" || code == "reparse_point" ||
           code == "not_regular_file" || code == "file_read" || code == "file_limit" ||
           code == "payload_changed";
}

void refuseReading(const update::Error& error, const std::string& path) {
    throw Refusal(error, path, readingRule(error.what()));
}

void refusePayloadEntry(const update::Error& error, const std::string& path, std::uint64_t size) {
    const std::string_view code = error.what();
    // The path is the first file in walk order that no longer fits: with a limit of 100, the
    // 101st.
    if (code == "file_count")
        throw Refusal(error, path,
                      "is one file more than the " + number(update::maxFiles) +
                          " a release may list in this build (KELVARIS_MAX_FILES)");
    if (code == "file_limit") throw Refusal(error, path, tooLarge(size));
    if (code == "path_rejected") throw Refusal(error, path, std::string(unsafePath));
    // The walk counts every entry before looking at its kind, so directories use up this limit as
    // well as files.
    if (code == "tree_limit")
        throw Refusal(error, path,
                      "is past the " + number(update::detail::maxTreeEntries) +
                          " files and directories a payload may hold in this build");
    refuseReading(error, path);
}

void refuseVerified(const update::Error& error, const update::detail::Offender& offender,
                    const Signing& signing) {
    const std::string_view code = error.what();
    const std::string& path = offender.path;
    // This and the empty payload are settled before the test for an empty path, because they
    // supply a name of their own and need none from the offender.
    if (code == "manifest_limit")
        throw Refusal(error, "release.manifest",
                      "would be " + number(signing.manifestBytes) + " bytes, more than the " +
                          number(update::maxManifestBytes) +
                          " a manifest may have in this build (KELVARIS_MAX_MANIFEST_BYTES)");
    if (code == "file_count" && signing.files.empty())
        throw Refusal(error, signing.payload.string(),
                      "holds no file: a release lists at least its entrypoint");
    if (path.empty()) throw error;
    if (code == "file_limit") {
        std::uint64_t size = 0;
        // One code covers two limits, and the listed size tells them apart. With 100 bytes per
        // file and 250 in total, a file of 120 breaks the first, while the third of three files of
        // 90 breaks the second. A path not in the list leaves 0 and so counts as the total.
        for (const PayloadFile& entry : signing.files)
            if (entry.path == path) size = entry.size;
        if (size > update::maxFileBytes) throw Refusal(error, path, tooLarge(size));
        throw Refusal(error, path,
                      "brings the release past the " + number(update::maxTotalBytes) +
                          " bytes all its files may have together in this build "
                          "(KELVARIS_MAX_TOTAL_BYTES)");
    }
    // This code also has two causes. Asking safePath again separates a malformed name from a
    // well-formed one that the policy does not list.
    if (code == "path_rejected" && !update::detail::safePath(path))
        throw Refusal(error, path, std::string(unsafePath));
    if (code == "path_rejected")
        throw Refusal(error, path,
                      "is not allowed by this build's policy: a release holds only the files " +
                          listed(signing.policy.exactPaths) + " and what is below " +
                          listed(signing.policy.pathPrefixes));
    if (code == "duplicate_path")
        throw Refusal(error, path, "differs from " + offender.other + " only in letter case");
    if (code == "file_directory_conflict")
        throw Refusal(error, path,
                      "is below " + offender.other +
                          ", which is a file (letter case ignored): no path may be both");
    // Unlike in the other cases, the path named here is one the release lacks.
    if (code == "missing_entrypoint")
        throw Refusal(error, path,
                      "is this build's client entrypoint, and the payload does not hold it");
    // A code with no wording above goes on unchanged, even though a path is known.
    throw error;
}

}  // namespace kelvaris::tool::publisher
