// The running program's replacement by the bootstrap a release carries (see
// self_update.hpp): the new program is written beside the running one and
// checked, then takes its name in one step of the platform layer, and is
// started with the same arguments. Every failure undoes what it did and
// leaves the old program to launch the client, with one line saying why.
#include "self_update.hpp"

#include "bootstrap.hpp"
#include "compiled_policy.hpp"
#include "tool_common.hpp"

#include <fetch/launcher.hpp>
#include <base/failure.hpp>
#include <verification/manifest.hpp>
#include <store/store.hpp>

#include <iostream>

namespace kelvaris::bootstrap {

namespace platform = update::platform;
using platform::Directory;
using platform::File;
using platform::Kind;
using platform::Missing;
using tool::compiledBootstrapPath;
using tool::compiledLauncherMarker;
using tool::launcherMarkerPrefix;

namespace {

constexpr std::string_view freshInfix = ".new-";
constexpr std::string_view asideSuffix = ".old";
constexpr std::string_view doneSuffix = ".old-done";
constexpr std::string_view recordSuffix = ".release";
// "N\n" for the largest release number.
constexpr std::uint64_t maxRecordBytes = 32;

// The one line a failed replacement prints: the code for support and the
// sentence for the player. The client is launched after it all the same.
Replacement failed(std::string_view code) {
    std::cerr << "LAUNCHER " << code << ": " << playerSentence(code) << '\n' << std::flush;
    return Replacement::Failed;
}

// The manifest a release directory holds, verified with its signature as a
// stored manifest is (expiry not enforced).
update::Manifest storedManifest(update::detail::StoredMetadata stored,
                                const update::Policy& policy) {
    const std::vector<std::uint8_t> signature(stored.signature.begin(), stored.signature.end());
    return update::detail::verifyStored(std::move(stored.manifest), signature, policy,
                                        tool::now());
}

// The store's current trust as this program's build holds it: the store's
// newest trust root (the higher of the one it keeps and this build's
// compiled one) is read, and the active release's stored manifest and
// signature verify with the keys that root keeps readable.
void trustsStore(const update::Policy& policy, const fs::path& root) {
    if (platform::probe(root) == Kind::Missing) return;
    const Directory store = Directory::named(root, Missing::Fail);
    const update::detail::State state = update::detail::loadState(store);
    if (!state.exists) return;
    const update::Policy stored = update::detail::storedReleasePolicy(store, policy);
    const update::Manifest manifest =
        storedManifest(update::detail::readActiveMetadata(store, state), stored);
    tool::require(manifest.release() == state.release && manifest.digest() == state.digest,
                  "state_manifest");
}

// The store lock, held while the program is replaced; none when another
// process holds it (or the store cannot be opened).
struct StoreHold {
    Directory root;
    File lock;
};
std::optional<StoreHold> holdStore(const fs::path& root) {
    try {
        StoreHold hold{Directory::named(root, Missing::Create), File()};
        hold.lock = update::detail::lockStore(hold.root);
        return hold;
    } catch (const update::Error&) {
        return std::nullopt;
    }
}

// The marker is read through a pointer the compiler may not follow, so the
// program's bytes always hold it for the publisher (launcherVersionOf).
const char* volatile embeddedMarker = compiledLauncherMarker;

}  // namespace

int launcherCheck(const fs::path& root) {
    try {
        // The build inputs first, as every command does; then the marker is
        // read, so that no build leaves it out.
        const update::Policy policy = tool::compiledPolicy();
        tool::require(std::string_view(embeddedMarker).starts_with(launcherMarkerPrefix),
                      "launcher_check");
        trustsStore(policy, tool::native(root));
        return 0;
    } catch (...) {
        return 3;
    }
}

SelfUpdate::SelfUpdate(std::vector<fs::path> arguments, std::function<void(std::string_view)> say,
                       fs::path program)
    : arguments_(std::move(arguments)), say_(std::move(say)), program_(std::move(program)) {}

bool SelfUpdate::locate() noexcept {
    if (folder_) return true;
    try {
        if (program_.empty()) program_ = platform::ownProgram();
        name_ = program_.filename().string();
        folder_.emplace(Directory::named(program_.parent_path(), Missing::Fail));
        return !name_.empty();
    } catch (...) {
        folder_.reset();
        return false;
    }
}

void SelfUpdate::sweep() noexcept {
    if (!locate()) return;
    try {
        std::vector<std::string> leftovers;
        folder_->list([&](const std::string& entry, Kind kind) {
            if (kind != Kind::Regular) return;
            if (entry.starts_with(name_ + std::string(freshInfix)) ||
                entry == name_ + std::string(doneSuffix))
                leftovers.push_back(entry);
        });
        for (const std::string& entry : leftovers) folder_->removeFile(entry);
    } catch (...) {
    }
}

// The old program stays aside until the new one has launched the client:
// meanwhile nothing replaces the program again, so a new program that
// started once is never replaced in the run the old one started it for.
bool SelfUpdate::replacementPending() const {
    return folder_->kind(name_ + std::string(asideSuffix)) != Kind::Missing;
}

// A record that cannot be read is none: it only ever raises the floor.
std::optional<std::uint64_t> SelfUpdate::recordedRelease() const {
    const std::string record = name_ + std::string(recordSuffix);
    try {
        if (folder_->kind(record) == Kind::Missing) return std::nullopt;
        std::string text = platform::readSmall(*folder_, record, maxRecordBytes);
        tool::require(text.ends_with('\n'), "number");
        text.pop_back();
        return tool::number(text);
    } catch (const update::Error&) {
        return std::nullopt;
    }
}

Replacement SelfUpdate::fromRelease(const update::Result& active, const update::Policy& policy) {
    if (compiledBootstrapPath.empty() || !locate()) return Replacement::None;
    const fs::path root = active.directory.parent_path().parent_path();
    // The fetch has let the store lock go (its client is held by the
    // release's own lock): it is taken again, so that no second start
    // writes beside this one; one that holds it now leaves the replacement
    // to a later start.
    const std::optional<StoreHold> held = holdStore(root);
    if (!held) return Replacement::None;
    sweep();
    // The release was read back and verified in this start: what cannot be
    // read of it now leaves the program as it is, quietly.
    Directory release;
    // The entry views the manifest's bytes: both live to the end.
    std::optional<update::Manifest> manifest;
    std::optional<update::Entry> carried;
    try {
        if (replacementPending()) return Replacement::None;
        release = Directory::named(root, Missing::Fail)
                      .child(std::string(update::detail::releasesName) + "/" +
                                 active.directory.filename().string(),
                             Missing::Fail);
        manifest.emplace(storedManifest(update::detail::readMetadata(release), policy));
        for (const update::Entry& entry : manifest->files())
            if (entry.path == compiledBootstrapPath) carried = entry;
        if (!carried) return Replacement::None;
        const std::optional<std::uint64_t> recorded = recordedRelease();
        if (recorded && active.release < *recorded) return Replacement::None;
    } catch (const update::Error&) {
        return Replacement::None;
    }
    try {
        File own(*folder_, name_, File::Mode::Read);
        const update::detail::Hashed hashed =
            update::detail::hashThrough(own, nullptr, update::maxFileBytes, "file_limit");
        if (hashed.size == carried->size && hashed.sha256 == carried->sha256)
            return Replacement::None;
    } catch (const update::Error&) {
        return failed("own_program");
    }
    const update::Entry entry = *carried;
    return install(
        [&](File& target) {
            File source = update::detail::openListed(release, entry.path);
            update::detail::copyOrCheck(source, entry, &target);
        },
        active.release, root);
}

Replacement SelfUpdate::fromOutgrown(const update::Policy& policy,
                                     const update::HttpSource& source,
                                     const update::FetchControls& controls, const fs::path& root) {
    if (compiledBootstrapPath.empty() || !locate()) return Replacement::None;
    // The store lock keeps a second start from writing beside this one.
    const std::optional<StoreHold> held = holdStore(root);
    if (!held) return Replacement::None;
    sweep();
    if (replacementPending()) return Replacement::None;
    update::detail::TakenFile taken;
    try {
        if (say_) say_("Updating the launcher");
        // The release keys of the newest trust root the store keeps: the
        // fetch that found this program too old followed the chain first.
        taken = update::detail::takeReleaseFile(update::detail::offeredReleasePolicy(root, policy),
                                                source, controls, compiledBootstrapPath);
        const std::optional<std::uint64_t> recorded = recordedRelease();
        if (recorded && taken.release < *recorded) return Replacement::None;
    } catch (const update::Error& error) {
        if (update::detail::hasCode(error, "launcher_version")) return Replacement::None;
        return failed(error.what());
    }
    return install([&](File& target) { target.write(taken.bytes); }, taken.release, root);
}

Replacement SelfUpdate::install(const std::function<void(File&)>& write, std::uint64_t release,
                                const fs::path& root) {
    if (say_) say_("Updating the launcher");
    const std::string fresh = name_ + std::string(freshInfix) + platform::randomHex(16);
    const auto discard = [&] { folder_->removeFile(fresh); };
    try {
        File target(*folder_, fresh, File::Mode::New, platform::Access::Program);
        write(target);
        target.flush();
        target.close();
    } catch (...) {
        discard();
        return failed("launcher_folder");
    }
    int answer = -1;
    try {
        File program;
        platform::retryWhileHeld([&] { program = File(*folder_, fresh, File::Mode::Read); });
        const std::vector<fs::path> check{platform::nativePath(folder_->path() / fresh),
                                          fs::path(std::string(launcherCheckArgument)),
                                          platform::normalAbsolute(root)};
        answer = platform::runWithArguments(program, check);
    } catch (...) {
    }
    if (answer != 0) {
        discard();
        return failed("launcher_check");
    }
    try {
        // The record first: a program from a lower release never comes
        // after this one, whichever of the two the name holds.
        const std::string record = name_ + std::string(recordSuffix);
        const std::string text = std::to_string(release) + "\n";
        const std::string written = name_ + std::string(freshInfix) + platform::randomHex(16);
        try {
            platform::writeNew(*folder_, written, text, platform::Access::Public);
            platform::retryWhileHeld(
                [&] { folder_->publish(written, *folder_, record, platform::Existing::Replace); });
        } catch (...) {
            folder_->removeFile(written);
            throw;
        }
        platform::replaceProgram(*folder_, fresh, name_, name_ + std::string(asideSuffix));
    } catch (...) {
        discard();
        return failed("launcher_replace");
    }
    return Replacement::Replaced;
}

std::optional<int> SelfUpdate::relaunch() {
    try {
        File program;
        platform::retryWhileHeld([&] { program = File(*folder_, name_, File::Mode::Read); });
        std::vector<fs::path> arguments = arguments_;
        arguments.front() = platform::nativePath(folder_->path() / name_);
        return platform::runWithArguments(program, arguments);
    } catch (...) {
        try {
            platform::retryWhileHeld([&] {
                folder_->publish(name_ + std::string(asideSuffix), *folder_, name_,
                                 platform::Existing::Replace);
            });
        } catch (...) {
        }
        failed("launcher_start");
        return std::nullopt;
    }
}

void SelfUpdate::launched() noexcept {
    if (!locate()) return;
    try {
        if (!replacementPending()) return;
        platform::retryWhileHeld([&] {
            folder_->move(name_ + std::string(asideSuffix), *folder_,
                          name_ + std::string(doneSuffix));
        });
    } catch (...) {
    }
}

}  // namespace kelvaris::bootstrap
