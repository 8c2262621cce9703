// The running program's replacement by the bootstrap a release carries (the
// start command's, and only its): a named departure from a program that
// otherwise never changes its own files.
//
// Beside the program file NAME, in its folder, the replacement leaves:
//   NAME.new-<32 hex>  the new program being written and checked; removed
//                      when the replacement fails, and by a later start when
//                      a run was cut short;
//   NAME.old           the program it replaced, kept until the new one has
//                      launched the client once; while it is there, start
//                      never replaces the program again;
//   NAME.old-done      the same, once the new one has launched the client:
//                      removed by the next start (on Windows once the old
//                      program has ended);
//   NAME.release       the release the program under NAME came from: a
//                      program from a lower release never replaces it.
#pragma once

#include <kelvaris/http_update.hpp>

#include <platform/platform.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::bootstrap {

namespace fs = std::filesystem;

// The argument that runs a new program once to check it before it takes the
// old one's place: --launcher-check ROOT. It proves that the program starts
// on this system, that its build inputs hold, and that it trusts the store
// at ROOT (see launcherCheck). It takes no store lock, which the program that
// runs it holds, and prints nothing: its exit code is its answer.
inline constexpr std::string_view launcherCheckArgument = "--launcher-check";

// The check of a new program: 0 when it trusts the store at root (a store
// without an active release has nothing to trust yet), 3 otherwise.
int launcherCheck(const fs::path& root);

// What became of a replacement the program tried.
enum class Replacement {
    // Nothing to replace: no bootstrap in the release, the same program, a
    // lower release, a replacement not yet confirmed, or a folder where no
    // program is named.
    None,
    // The new program holds the name: the caller ends its work on the store
    // and calls relaunch().
    Replaced,
    // It failed and was undone, its line printed: the old program goes on.
    Failed,
};

// The running program as start sees it: its file, its folder and the names
// the replacement uses beside it.
class SelfUpdate {
public:
    // arguments: the program's whole argument list, element 0 its path.
    // `say` draws the progress line's text (nothing when no line is shown).
    // `program`: the program file replaced; empty: the running program's own
    // file, as the system names it (tests name another).
    SelfUpdate(std::vector<fs::path> arguments, std::function<void(std::string_view)> say,
               fs::path program = {});

    // Removes what earlier replacements left and no longer need (a new
    // program a cut run was writing, an old program the new one has run
    // the client after). Quiet: what cannot be removed yet stays.
    void sweep() noexcept;

    // Puts the bootstrap the active release carries in this program's place
    // when it differs from this program's file, under the store lock (taken
    // here; held elsewhere, nothing is replaced), after a sweep.
    Replacement fromRelease(const update::Result& active, const update::Policy& policy);

    // Puts the bootstrap that the server's newest release carries in this
    // program's place, when this program is too old for that release, under
    // the store lock (taken here), after a sweep. Not replaced (None, or
    // Failed with its line), the caller's launcher_version stands.
    Replacement fromOutgrown(const update::Policy& policy, const update::HttpSource& source,
                             const update::FetchControls& controls, const fs::path& root);

    // Starts the program that now holds the name with this program's
    // arguments and answers its exit code; when it cannot be started, the
    // old program is put back, its line printed, and nullopt answered.
    std::optional<int> relaunch();

    // After this program launched the client: an old program kept aside is
    // no longer needed, and goes at the next start.
    void launched() noexcept;

private:
    // The folder opened and the program's name, or false where the system
    // names no program file.
    bool locate() noexcept;
    bool replacementPending() const;
    std::optional<std::uint64_t> recordedRelease() const;
    Replacement install(const std::function<void(update::platform::File&)>& write,
                        std::uint64_t release, const fs::path& root);

    std::vector<fs::path> arguments_;
    std::function<void(std::string_view)> say_;
    std::optional<update::platform::Directory> folder_;
    fs::path program_;
    std::string name_;
};

}  // namespace kelvaris::bootstrap
