// The fetch's failure convention, progress delivery, cancellation polling and
// wall clock.
#include "fetch/controls.hpp"

#include "base/diagnostics.hpp"

#include <chrono>

namespace kelvaris::update {

Cancelled::Cancelled() : Error("update_cancelled") {}

ManifestUnavailable::ManifestUnavailable(const Error& failure)
    : Error(failure.what(), failure.detail()) {}

namespace fetch {

void notify(const FetchControls& controls, const FetchProgress& progress) noexcept {
    if (detail::Diagnostics* diagnostics = detail::Diagnostics::current()) diagnostics->deliver();
    if (!controls.onProgress) return;
    try {
        controls.onProgress(progress);
    } catch (...) {
        // A failing observer never changes the fetch.
        detail::diagnoseCurrentException("progress hook");
    }
}

void told(const FetchControls& controls, const FetchRequest& request) noexcept {
    if (!controls.onRequest) return;
    try {
        controls.onRequest(request);
    } catch (...) {
        detail::diagnoseCurrentException("request hook");
    }
}

bool cancelled(const FetchControls& controls) noexcept {
    if (!controls.isCancelled) return false;
    try {
        return controls.isCancelled();
    } catch (...) {
        detail::diagnoseCurrentException("cancellation hook");
        return true;  // a hook that cannot answer asks to stop
    }
}

void checkCancelled(const FetchControls& controls) {
    if (cancelled(controls)) throw Cancelled();
}

}  // namespace fetch
}  // namespace kelvaris::update
