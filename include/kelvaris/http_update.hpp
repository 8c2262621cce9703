// Fetching a signed release from the release server into the release store.
#pragma once

#include <kelvaris/update.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kelvaris::update {

// Where and how to fetch. Plain "http" is accepted only with
// testLoopbackHttp and only for the host 127.0.0.1.
struct HttpSource {
    std::string baseUrl;
    bool testLoopbackHttp = false;
    std::int32_t requestTimeoutMs = 120000;
};

enum class FetchPhase : int {
    Metadata = 0,
    VerifyingMetadata = 1,
    VerifyingActive = 2,
    Downloading = 3,
    Installing = 4,
    VerifyingInstalled = 5,
    Complete = 6,
};

struct FetchProgress {
    FetchPhase phase = FetchPhase::Metadata;
    std::uint64_t release = 0;
    std::uint64_t receivedBytes = 0;
    std::uint64_t totalBytes = 0;
    std::size_t completedFiles = 0;
    std::size_t totalFiles = 0;
    bool cancellable = true;
};

// Both hooks are optional and run on the calling thread, also from inside a
// transfer. An exception from onProgress is discarded; one from isCancelled
// counts as a cancellation request.
struct FetchControls {
    std::function<void(const FetchProgress&)> onProgress;
    std::function<bool()> isCancelled;
};

class Cancelled : public Error {
public:
    Cancelled();
};

Result fetchAndInstall(const std::filesystem::path& privateRoot, const Policy& policy,
                       const HttpSource& source, const FetchControls& controls);
Result fetchAndInstall(const std::filesystem::path& privateRoot, const Policy& policy,
                       const HttpSource& source);

// fetchAndInstall, then the client of the release it leaves active is started
// in its release directory and waited for, like Installer::launchActive: the
// very file checked by the fetch (kept open since) is started, without reading
// the release again. `verified` gets the receipt first and may throw to stop.
// Answers 0 when the client exited 0, else 1.
int fetchAndLaunch(const std::filesystem::path& privateRoot, const Policy& policy,
                   const HttpSource& source, const FetchControls& controls,
                   const std::function<void(const Result&)>& verified);

}  // namespace kelvaris::update
