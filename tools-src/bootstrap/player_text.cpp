// What a player reads under a rejection in a console window of the program's
// own: one plain sentence for every code the program can print, in the
// player's terms, with what to do about it. Each fits an 80-column console
// line and is ASCII, so it shows the same whatever the console's code page.
#include "bootstrap.hpp"

#include "compiled_policy.hpp"

#include <codes.hpp>

#include <algorithm>
#include <cstdio>
#include <string>

namespace kelvaris::bootstrap {

namespace {

constexpr std::string_view noConnection =
    "The update server could not be reached: check your internet connection.";
constexpr std::string_view serverRefuses =
    "The update server is refusing the download right now: try again later.";
constexpr std::string_view failedCheck =
    "The update on the server failed its security check: nothing was installed.";
constexpr std::string_view newerLauncher =
    "This update needs a newer launcher: download the game's launcher again.";
constexpr std::string_view clockWrong =
    "This computer's date or time looks wrong: correct it and start again.";
// The studio let the signed release run out; nothing on the player's side
// can mend it, and the clock is right.
constexpr std::string_view releaseExpired =
    "The game's release has expired and the studio must renew it: try again later.";
// A time refusal that does not say which rule failed: either could be true.
constexpr std::string_view timesDisagree =
    "The update's dates do not fit this computer's clock: check it or try later.";
constexpr std::string_view diskSpace =
    "There is not enough free disk space: free some space and start again.";
constexpr std::string_view damaged =
    "The installed game is damaged and could not be repaired: reinstall the game.";
// The store's record of its release: start rebuilds it once the server
// answers, which a reinstall of the game (that leaves the store's folder as
// it is) would not.
constexpr std::string_view recordDamaged =
    "The game's record of its installed version is damaged: start the game online.";
constexpr std::string_view notInstalled =
    "The game is not installed yet: start the launcher while online.";
constexpr std::string_view inUse =
    "The game's files are in use by another program: close it and start again.";
constexpr std::string_view stillRunning =
    "The game is still running: close it and start the launcher again.";
constexpr std::string_view unusableFiles =
    "The game's files on this disk could not be read or written: check the disk.";
constexpr std::string_view noProfile =
    "Your Windows user profile folder could not be found or used.";
constexpr std::string_view launcherDamaged =
    "This copy of the launcher is damaged: download the game's launcher again.";
constexpr std::string_view notStarted =
    "Windows could not start the game: check that no security program blocks it.";
constexpr std::string_view arguments =
    "Start the launcher without arguments: it did not understand the ones given.";
constexpr std::string_view unreadableInput =
    "A file named on the launcher's command line could not be read.";
constexpr std::string_view stopped =
    "The update was stopped: start the game again to continue it.";
// A replacement of the launcher that failed was undone: the game starts
// with the launcher as it was.
constexpr std::string_view launcherFolder =
    "The launcher's folder cannot be written: the game starts with this launcher.";
constexpr std::string_view launcherCheck =
    "The new launcher failed its check: the game starts with this launcher.";
constexpr std::string_view launcherReplace =
    "The launcher could not be replaced now: it tries again at the next start.";
constexpr std::string_view launcherStart =
    "The new launcher did not start: the game starts with this launcher.";
constexpr std::string_view ownProgram =
    "The launcher could not read its own file: it stays as it is.";
constexpr std::string_view noMemory =
    "This computer ran out of memory: close other programs and start again.";
// The chain of keys the studio signs with could not be followed or ended in
// a refusal: the studio's to mend, nothing was installed.
constexpr std::string_view keysRefused =
    "The update server's signing keys failed their check: nothing was installed.";
// The newest trust root ran out: the studio must sign it anew.
constexpr std::string_view keysExpired =
    "The game's signing keys have expired and the studio must renew them.";
// Anything else: "filesystem_or_runtime", which is no code of the library.
constexpr std::string_view unexpected = "Something unexpected went wrong: start the game again.";

// A time-out: the server, or the link to it, stopped for the whole request
// time-out (or moved less than the least rate over it), which is this
// build's.
std::string_view timedOut() {
    static const std::string sentence = timedOutSentence(tool::compiledRequestTimeoutMs);
    return sentence;
}

// A Code, so that only a listed code compiles.
struct Explained {
    update::detail::Code code;
    std::string_view sentence;
};

constexpr Explained explained[] = {
    // The network and the server.
    {"http_transfer", noConnection},
    {"http_timeout", noConnection},
    {"http_status", serverRefuses},
    {"http_response", serverRefuses},
    {"http_header_limit", serverRefuses},
    {"http_body_limit", serverRefuses},
    // What the server offers, refused by the checks.
    {"bad_signature", failedCheck},
    {"crypto_verify", failedCheck},
    {"signature_length", failedCheck},
    {"format_ascii", failedCheck},
    {"format_end", failedCheck},
    {"format_field", failedCheck},
    {"format_line", failedCheck},
    {"format_magic", failedCheck},
    {"entry_format", failedCheck},
    {"integer", failedCheck},
    {"duplicate_path", failedCheck},
    {"file_directory_conflict", failedCheck},
    {"path_rejected", failedCheck},
    {"missing_or_invalid_hash", failedCheck},
    {"missing_entrypoint", failedCheck},
    {"manifest_limit", failedCheck},
    {"file_count", failedCheck},
    {"file_limit", failedCheck},
    {"file_size", failedCheck},
    {"file_hash", failedCheck},
    {"form_invalid", failedCheck},
    {"http_file_size", failedCheck},
    {"product", failedCheck},
    {"channel", failedCheck},
    {"platform", failedCheck},
    {"key_id", failedCheck},
    {"below_minimum_release", failedCheck},
    {"downgrade", failedCheck},
    {"same_release_different_digest", failedCheck},
    {"key_revoked", failedCheck},
    // The publisher's refusal of a key no root lists; never the player's.
    {"key_unlisted", failedCheck},
    // The chain of trust roots.
    {"root_format", keysRefused},
    {"root_limit", keysRefused},
    {"root_threshold", keysRefused},
    {"root_unrevoked", keysRefused},
    {"root_version", keysRefused},
    {"root_expired", keysExpired},
    {"launcher_version", newerLauncher},
    {"launcher_folder", launcherFolder},
    {"launcher_check", launcherCheck},
    {"launcher_replace", launcherReplace},
    {"launcher_start", launcherStart},
    {"own_program", ownProgram},
    {"launcher_feature", newerLauncher},
    // The clock.
    {"clock", clockWrong},
    {"clock_rollback", clockWrong},
    {"manifest_time", timesDisagree},
    // The disk and the store.
    {"disk_space", diskSpace},
    {"installed_manifest", damaged},
    {"installed_signature", damaged},
    {"state_format", recordDamaged},
    {"state_manifest", damaged},
    {"missing_state_with_releases", damaged},
    {"orphan_manifest", damaged},
    {"orphan_signature", damaged},
    {"missing_file", damaged},
    {"unexpected_file", damaged},
    {"tree_limit", damaged},
    {"not_installed", notInstalled},
    {"file_open_or_lock", inUse},
    {"http_active_changed", inUse},
    {"release_in_use", stillRunning},
    {"file_read", unusableFiles},
    {"file_write", unusableFiles},
    {"file_map", unusableFiles},
    {"file_flush", unusableFiles},
    {"file_close", unusableFiles},
    {"filesystem_status", unusableFiles},
    {"publish_failed", unusableFiles},
    {"publish_target_exists", unusableFiles},
    {"publish_undo_failed", unusableFiles},
    {"reparse_point", unusableFiles},
    {"not_directory", unusableFiles},
    {"not_regular_file", unusableFiles},
    {"directory_missing", unusableFiles},
    {"directory_root", unusableFiles},
    {"root_directory", unusableFiles},
    {"stage_exists", unusableFiles},
    {"fetch_directory", unusableFiles},
    {"fetch_reparse", unusableFiles},
    {"fetch_root", unusableFiles},
    {"fetch_stage_exists", unusableFiles},
    {"fetch_status", unusableFiles},
    {"http_file_open", unusableFiles},
    {"http_file_write", unusableFiles},
    {"http_file_close", unusableFiles},
    {"http_target_exists", unusableFiles},
    {"player_root", noProfile},
    {"local_windows_path", noProfile},
    // The program's own build.
    {"compiled_key", launcherDamaged},
    {"compiled_entrypoint", launcherDamaged},
    {"number", launcherDamaged},
    {"policy", launcherDamaged},
    {"policy_keys", launcherDamaged},
    {"policy_paths", launcherDamaged},
    {"no_trusted_keys", launcherDamaged},
    {"http_base_url", launcherDamaged},
    {"http_https_required", launcherDamaged},
    {"http_not_configured", launcherDamaged},
    {"http_timeout_policy", launcherDamaged},
    {"http_async_dns_required", launcherDamaged},
    {"http_init", launcherDamaged},
    {"http_option", launcherDamaged},
    {"crypto_digest", launcherDamaged},
    {"crypto_random", launcherDamaged},
    // Starting the client.
    {"launch_create", notStarted},
    {"launch_wait", notStarted},
    {"launch_path", notStarted},
    // The command line and the run itself.
    {"usage", arguments},
    {"input_open", unreadableInput},
    {"input_read", unreadableInput},
    {"input_limit", unreadableInput},
    {"update_cancelled", stopped},
    {"http_sink_failure", noMemory},
};

using Detail = update::Error::Detail;

// Where the rule that failed decides what is true to say, over the code's
// own sentence.
struct Refined {
    update::detail::Code code;
    Detail detail;
    std::string_view sentence;
};

constexpr Refined refined[] = {
    {"manifest_time", Detail::ManifestExpired, releaseExpired},
    {"manifest_time", Detail::ManifestIssuedAhead, clockWrong},
    {"manifest_time", Detail::ClockUnset, clockWrong},
    {"manifest_time", Detail::ManifestWindow, failedCheck},
};

}  // namespace

std::string timedOutSentence(std::int32_t timeoutMs) {
    const std::string waited =
        timeoutMs % 60000 == 0 && timeoutMs >= 120000 ? std::to_string(timeoutMs / 60000) + " minutes"
        : timeoutMs >= 2000                         ? std::to_string(timeoutMs / 1000) + " seconds"
                                                    : std::to_string(timeoutMs) + " milliseconds";
    return "The update server did not answer for " + waited + ": check your connection.";
}

std::string supportSentence(std::string_view logsFolder) {
    return "For support: the log of this run is in " + std::string(logsFolder) +
           "\nand \"kelvaris-bootstrap report\" describes this installation.";
}

std::string clockText(double seconds) {
    const auto whole = static_cast<unsigned long long>(std::min(seconds, 359999.0));
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                      whole % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    return text;
}

std::string waitingText(std::uint64_t quietMilliseconds) {
    // Shorter pauses are a network's ordinary rhythm.
    constexpr std::uint64_t shownAfterMs = 3000;
    if (quietMilliseconds < shownAfterMs) return {};
    return ", waiting for the server: nothing for " +
           clockText(static_cast<double>(quietMilliseconds / 1000));
}

std::string_view playerSentence(std::string_view code, Detail detail) {
    if (code == "http_timeout") return timedOut();
    for (const Refined& entry : refined)
        if (entry.code.text() == code && entry.detail == detail) return entry.sentence;
    for (const Explained& entry : explained)
        if (entry.code.text() == code) return entry.sentence;
    return unexpected;
}

}  // namespace kelvaris::bootstrap
