// The release server's tree: releases/N-DIGEST/ first (placeRelease), each
// file's bytes also under by-hash/SHA256 (one file with both names, shared by
// every release that lists those bytes), then the compressed forms, patches and hint file (forms.cpp), then the signature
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

// The folder of each file's bytes by its SHA-256, below the tree.
constexpr std::string_view byHashFolder = "by-hash";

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

namespace {

// The release's files that by-hash/ does not hold yet get their second name
// there (copied where no link can be made), each under a temporary name
// renamed into place, so a name in by-hash/ always holds all of its bytes.
void placeByHash(const Directory& byHash, const Directory& release,
                 const update::Manifest& manifest) {
    for (const update::Entry& entry : manifest.files()) {
        const std::string name(entry.sha256);
        if (byHash.kind(name) != platform::Kind::Missing) continue;
        File file = update::detail::openListed(release, entry.path);
        const std::string temporary = "." + name + ".tmp-" + update::platform::randomHex(8);
        try {
            if (!platform::linkFile(file, release, entry.path, byHash, temporary, Access::Public)) {
                File copy(byHash, temporary, File::Mode::New, Access::Public);
                const update::detail::Hashed copied =
                    update::detail::hashThrough(file, &copy, update::maxFileBytes, "file_limit");
                require(copied.sha256 == entry.sha256, "payload_changed");
                copy.flush();
            }
            byHash.publish(temporary, byHash, name, Existing::Refuse);
        } catch (...) {
            byHash.removeFile(temporary);
            throw;
        }
    }
    byHash.flush();
}

}  // namespace

void placeRelease(const fs::path& outdir, const Origin& origin, const update::Manifest& manifest) {
    const Directory out = Directory::named(outdir, Missing::Create, Directory::storeCodes, Access::Public);
    const Directory releases = out.child("releases", Missing::Create, Directory::storeCodes, Access::Public);
    const Directory byHash =
        out.child(byHashFolder, Missing::Create, Directory::storeCodes, Access::Public);
    const Directory source = Directory::named(origin.files, Missing::Fail);

    std::optional<Directory> bootstrapFolder;
    if (!origin.bootstrap.empty())
        bootstrapFolder.emplace(Directory::named(origin.bootstrap.parent_path(), Missing::Fail));
    const std::string bootstrapName = origin.bootstrap.filename().string();

    platform::TemporaryDirectory stage(releases, ".staging-", "publish_failed", Access::Public);
    for (const update::Entry& entry : manifest.files()) {
        if (bootstrapFolder && entry.path == compiledBootstrapPath)
            transfer(*bootstrapFolder, bootstrapName, stage.directory(), entry, Transfer::Copy);
        // Bytes an earlier release published already are that very file
        // again: the origin holds each file's bytes once, whatever releases
        // list them.
        else if (byHash.kind(entry.sha256) == platform::Kind::Regular)
            transfer(byHash, entry.sha256, stage.directory(), entry, Transfer::Link);
        else
            transfer(source, entry.path, stage.directory(), entry, origin.transfer);
    }
    flushFolders(stage.directory());
    const std::string name = update::detail::releaseName(manifest.release(), manifest.digest());
    releases.publish(stage.name(), releases, name, Existing::Refuse);
    stage.keep();
    placeByHash(byHash, releases.child(name, Missing::Fail), manifest);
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
