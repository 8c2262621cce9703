// The conventions shared by every step of a fetch: the failure convention,
// progress delivery, cancellation polling and the wall clock.
#pragma once

#include <kelvaris/http_update.hpp>

#include "base/failure.hpp"
#include "base/shared.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace kelvaris::update::fetch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using detail::Code;
using platform::Existing;
using platform::Missing;

using detail::fail;
using detail::require;
// Hands progress to onProgress; whatever the hook throws is discarded.
void notify(const FetchControls& controls, const FetchProgress& progress) noexcept;
// Hands one ended request to onRequest; whatever the hook throws is
// discarded.
void told(const FetchControls& controls, const FetchRequest& request) noexcept;
// True when isCancelled asks for it or throws; false without a hook.
bool cancelled(const FetchControls& controls) noexcept;
// The poll: throws Cancelled when cancelled(controls).
void checkCancelled(const FetchControls& controls);
// Wall-clock seconds since the epoch, at least 1; "clock" otherwise.
inline std::uint64_t now() { return detail::wallClock("clock"); }

}  // namespace kelvaris::update::fetch
