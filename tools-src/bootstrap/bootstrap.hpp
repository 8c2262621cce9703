// The bootstrap program: its commands, shared between the dispatcher and the
// command sources.
#pragma once

#include <kelvaris/update.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::bootstrap {

namespace fs = std::filesystem;

// Selects and runs one command from the whole argument list (element 0 is
// the program's own path) and answers the exit code. Failures are thrown.
int run(const std::vector<fs::path>& arguments);

// run, with every failure turned into one "REJECT <code>" line on standard
// error and exit code 2. In a console window of the program's own (started
// from Explorer) the line is followed by playerSentence(code, detail) and
// "Press any key to close", and the window stays until a key is pressed.
int entry(const std::vector<fs::path>& arguments);

// The sentence a player reads under a rejection with this code and the
// failure's detail: what went wrong in the player's terms and what to do.
// Every code the program can print has one of its own, which a detail may
// make more precise (an expired release is not a wrong clock); any other text
// gets a general one.
std::string_view playerSentence(std::string_view code,
                                update::Error::Detail detail = update::Error::Detail::None);

// The sentence of "http_timeout" for a build whose request time-out is
// timeoutMs (1 to 120000): how long the program waited.
std::string timedOutSentence(std::int32_t timeoutMs);

// The sentence under it, in a run that kept a log: where the log is and the
// command that sums the installation up for support.
std::string supportSentence(std::string_view logsFolder);

int verify(const update::Policy& policy, const fs::path& manifest, const fs::path& signature);
int install(const update::Policy& policy, const fs::path& root, const fs::path& manifest,
            const fs::path& signature, const fs::path& payload);
// What the active release's commands do once it reads back: report it
// (active), or report it and launch its client (launch).
enum class Then { Report, Launch };
int active(const update::Policy& policy, const fs::path& root, Then then);
int fetch(const update::Policy& policy, const fs::path& root);
// The player's command; `arguments` (the program's whole list) are what a
// program that replaces this one is started with.
int start(const update::Policy& policy, const std::vector<fs::path>& arguments);
// What support needs of the store at root, read without the network and
// without changing it: the program, the active release and whether every
// file of it verifies now, free space, the download area and the logged runs.
int report(const update::Policy& policy, const fs::path& root);

// The progress line's words for a wait: nothing while bytes arrive, else
// that it waits for the server and for how long (", waiting for the server:
// nothing for 0:12"), once nothing has arrived for a few seconds.
std::string waitingText(std::uint64_t quietMilliseconds);
// "0:07", "12:45", "2:03:04".
std::string clockText(double seconds);

// The start command's store: the user's local data folder, then the compiled
// organisation and product folders ("player_root").
fs::path playerRoot();

// Refuses a client path that a Windows command line could not quote
// ("launch_path").
void launchable(const update::Result& result);

}  // namespace kelvaris::bootstrap
