// The release server's tree: releases/N-DIGEST/ first, then the compressed
// forms, patches and hint file (forms.cpp), then the signature
// under the manifest's digest (signatures/DIGEST), then release.signature,
// then release.manifest, so a server never offers a manifest whose files or
// signature are missing. Everything is written under a temporary name and
// renamed into place; what a failed run wrote under a temporary name is
// removed again. Only the two fixed names are ever replaced: a release
// directory and a signature by digest are written once, so an edge may keep
// them for good.
#include "publisher.hpp"

#include "internal.hpp"
#include "store/store.hpp"
#include "tool_common.hpp"

#include <string>
#include <vector>

namespace kelvaris::tool::publisher {

namespace {

using platform::Access;
using platform::Directory;
using platform::File;

// The tree is served as it is, possibly by a server running as another
// user: everything is readable by all and written once.
void copyRelease(const Directory& payload, const Directory& stage,
                 const update::Manifest& manifest) {
    for (const update::Entry& entry : manifest.files()) {
        const std::size_t slash = entry.path.rfind('/');
        const Directory parent =
            slash == std::string::npos
                ? stage.child("", Missing::Fail)
                : stage.child(entry.path.substr(0, slash), Missing::Create, Directory::storeCodes,
                              Access::Public);
        File target(parent, entry.path.substr(slash + 1), File::Mode::New, Access::Public);
        update::detail::Hashed copied;
        try {
            File source(payload, entry.path, File::Mode::Read);
            copied = update::detail::hashThrough(source, &target, update::maxFileBytes,
                                                 "file_limit");
            // The payload may have changed since it was scanned and signed.
            require(copied.size == entry.size && copied.sha256 == entry.sha256,
                    "payload_changed");
        } catch (const update::Error& error) {
            // What went wrong with the payload's file names it; the output's
            // own failures (a full disk, a write) are the output's.
            if (!aboutPayload(error)) throw;
            refuseReading(error, entry.path);
        }
        target.flush();
    }
}

}  // namespace

void placeFile(const Directory& out, const std::string& name, std::string_view bytes,
               Existing existing) {
    const std::string temporary = "." + name + ".tmp-" + update::detail::randomHex(8);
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

void layOut(const fs::path& outdir, const fs::path& payload, const update::Manifest& manifest,
            std::string_view manifestBytes, const std::vector<std::uint8_t>& signature,
            const FormOptions& forms) {
    const Directory out = Directory::named(outdir, Missing::Create, Directory::storeCodes, Access::Public);
    const Directory releases = out.child("releases", Missing::Create, Directory::storeCodes, Access::Public);
    const Directory source = Directory::named(payload, Missing::Fail);

    platform::TemporaryDirectory stage(releases, ".staging-", "publish_failed", Access::Public);
    copyRelease(source, stage.directory(), manifest);
    releases.publish(stage.name(), releases,
                     update::detail::releaseName(manifest.release(), manifest.digest()), Existing::Refuse);
    stage.keep();
    writeForms(outdir, manifest, forms);

    const std::string_view signatureBytes(reinterpret_cast<const char*>(signature.data()),
                                          signature.size());
    const Directory signatures =
        out.child("signatures", Missing::Create, Directory::storeCodes, Access::Public);
    placeFile(signatures, manifest.digest(), signatureBytes, Existing::Refuse);
    placeFile(out, "release.signature", signatureBytes, Existing::Replace);
    placeFile(out, "release.manifest", manifestBytes, Existing::Replace);
}

}  // namespace kelvaris::tool::publisher
