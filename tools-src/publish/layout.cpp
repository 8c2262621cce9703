// The release server's tree: releases/N-DIGEST/ first (placeRelease), then
// the compressed forms, patches and hint file (forms.cpp), then the signature
// under the manifest's digest (signatures/DIGEST), then release.signature,
// then release.manifest (placeSigned), so a server never offers a manifest whose files or
// signature are missing. Everything is written under a temporary name and
// renamed into place; what a failed run wrote under a temporary name is
// removed again. Only the two fixed names are ever replaced: a release
// directory and a signature by digest are written once, so an edge may keep
// them for good.
#include "publisher.hpp"

#include "verification/release.hpp"
#include "store/store.hpp"
#include "compiled_policy.hpp"
#include "tool_common.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvaris::tool::publisher {

namespace {

using platform::Access;
using platform::Directory;
using platform::File;

// The file of `entry` below `source`, given the name at its path in the
// stage: copied, or with Transfer::Link linked where a link can be made.
// Either way its bytes are hashed once more and must be the entry's.
void transfer(const Directory& source, std::string_view from, const Directory& stage,
              const update::Entry& entry, Transfer how) {
    const std::size_t slash = entry.path.rfind('/');
    const Directory parent =
        slash == std::string::npos
            ? stage.child("", Missing::Fail)
            : stage.child(entry.path.substr(0, slash), Missing::Create, Directory::storeCodes,
                          Access::Public);
    const std::string name(entry.path.substr(slash + 1));
    std::optional<File> source_;
    try {
        source_.emplace(source, from, File::Mode::Read);
    } catch (const update::Error& error) {
        if (!aboutPayload(error)) throw;
        refuseReading(error, std::string(entry.path));
    }
    const bool linked = how == Transfer::Link &&
                        platform::linkFile(*source_, source, from, parent, name,
                                           Access::Public);
    std::optional<File> target;
    if (!linked) target.emplace(parent, name, File::Mode::New, Access::Public);
    try {
        // A linked name reaches the very file held open: hashing through the
        // handle proves the bytes it names.
        const update::detail::Hashed copied = update::detail::hashThrough(
            *source_, target ? &*target : nullptr, update::maxFileBytes, "file_limit");
        // The source may have changed since it was scanned and signed.
        require(copied.size == entry.size && copied.sha256 == entry.sha256, "payload_changed");
    } catch (const update::Error& error) {
        // What went wrong with the source's file names it; the output's
        // own failures (a full disk, a write) are the output's.
        if (!aboutPayload(error)) throw;
        refuseReading(error, std::string(entry.path));
    }
    if (target) target->flush();
}

// Makes every name in the stage durable: its folders' entries, the linked
// names among them.
void flushFolders(const Directory& stage) {
    // Collected first, so the walk holds no handle while flushing.
    std::vector<std::string> folders;
    stage.walk([&](const std::string& path, platform::Kind kind, std::uint64_t) {
        if (kind == platform::Kind::Directory) folders.push_back(path);
    });
    for (const std::string& path : folders) stage.child(path, Missing::Fail).flush();
    stage.flush();
}

}  // namespace

void placeFile(const Directory& out, const std::string& name, std::string_view bytes,
               Existing existing) {
    const std::string temporary = "." + name + ".tmp-" + update::platform::randomHex(8);
    try {
        platform::writeNew(out, temporary, bytes, Access::Public);
        out.publish(temporary, out, name, existing);
    } catch (const update::Error& error) {
        if (std::string_view(error.what()) != "publish_undo_failed") out.removeFile(temporary);
        throw;
    } catch (...) {
        out.removeFile(temporary);
        throw;
    }
}

void placeRelease(const fs::path& outdir, const Origin& origin, const update::Manifest& manifest) {
    const Directory out = Directory::named(outdir, Missing::Create, Directory::storeCodes, Access::Public);
    const Directory releases = out.child("releases", Missing::Create, Directory::storeCodes, Access::Public);
    const Directory source = Directory::named(origin.files, Missing::Fail);

    std::optional<Directory> bootstrapFolder;
    if (!origin.bootstrap.empty())
        bootstrapFolder.emplace(Directory::named(origin.bootstrap.parent_path(), Missing::Fail));
    const std::string bootstrapName = origin.bootstrap.filename().string();

    platform::TemporaryDirectory stage(releases, ".staging-", "publish_failed", Access::Public);
    for (const update::Entry& entry : manifest.files()) {
        if (bootstrapFolder && entry.path == compiledBootstrapPath)
            transfer(*bootstrapFolder, bootstrapName, stage.directory(), entry, Transfer::Copy);
        else
            transfer(source, entry.path, stage.directory(), entry, origin.transfer);
    }
    flushFolders(stage.directory());
    releases.publish(stage.name(), releases,
                     update::detail::releaseName(manifest.release(), manifest.digest()), Existing::Refuse);
    stage.keep();
}

void placeSigned(const fs::path& outdir, const update::Manifest& manifest,
                 std::string_view manifestBytes, const std::vector<std::uint8_t>& signature) {
    const Directory out = Directory::named(outdir, Missing::Fail);
    const std::string_view signatureBytes(reinterpret_cast<const char*>(signature.data()),
                                          signature.size());
    const Directory signatures =
        out.child("signatures", Missing::Create, Directory::storeCodes, Access::Public);
    placeFile(signatures, manifest.digest(), signatureBytes, Existing::Refuse);
    placeFile(out, "release.signature", signatureBytes, Existing::Replace);
    placeFile(out, "release.manifest", manifestBytes, Existing::Replace);
}

}  // namespace kelvaris::tool::publisher
