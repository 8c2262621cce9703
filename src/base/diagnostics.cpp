/*
 * Keeps a per-thread pointer to the innermost open collector, so code deep in a call can note text
 * without being handed one. Joined threads share a collector, so a mutex guards its texts and drop
 * count. Collectors nest like a stack and must close in reverse order, on the thread that opened
 * them.
 */
#include "base/diagnostics.hpp"

#include <exception>
#include <utility>

namespace kelvaris::update::detail {

namespace {

thread_local Diagnostics* currentDiagnostics = nullptr;

}  // namespace

Diagnostics::Diagnostics(DiagnosticSink sink)
    : sink_(std::move(sink)), previous_(currentDiagnostics), owner_(std::this_thread::get_id()) {
    currentDiagnostics = this;
}

Diagnostics::~Diagnostics() {
    // The pointer still names this object while the sink runs, so a text the sink itself notes
    // lands here and is discarded with it.
    deliver();
    currentDiagnostics = previous_;
}

Diagnostics* Diagnostics::current() noexcept { return currentDiagnostics; }

void Diagnostics::add(std::string_view text) noexcept {
    try {
        const std::lock_guard<std::mutex> hold(guard_);
        // If 70 texts arrive between deliveries, the first 64 are kept and dropped_ reaches 6.
        if (texts_.size() >= maxTexts) {
            ++dropped_;
            return;
        }
        texts_.emplace_back(text.substr(0, maxTextBytes));
    } catch (...) {
        // Out of memory: the text is lost, the call goes on.
    }
}

void Diagnostics::deliver() noexcept {
    if (std::this_thread::get_id() != owner_) return;
    std::deque<std::string> texts;
    std::size_t dropped = 0;
    {
        const std::lock_guard<std::mutex> hold(guard_);
        // Swapping under the lock lets the sink run without it; a sink that notes a text would
        // otherwise lock guard_ twice on one thread.
        texts.swap(texts_);
        std::swap(dropped, dropped_);
    }
    if (!sink_) return;
    try {
        for (const std::string& text : texts) sink_(text);
        if (dropped > 0) sink_(std::to_string(dropped) + " further diagnostics dropped");
    } catch (...) {
        // A failing hook never changes the call.
    }
}

Diagnostics::Joined::Joined(Diagnostics* diagnostics) noexcept : previous_(currentDiagnostics) {
    currentDiagnostics = diagnostics;
}

Diagnostics::Joined::~Joined() { currentDiagnostics = previous_; }

void diagnose(std::string_view text) noexcept {
    if (Diagnostics* diagnostics = currentDiagnostics) diagnostics->add(text);
}

std::string describeCurrentException() noexcept {
    try {
        // Rethrowing recovers the exception's type; with none in flight, this would terminate the
        // process.
        throw;
    } catch (const std::exception& error) {
        try {
            return error.what();
        } catch (...) {
            return {};
        }
    } catch (...) {
        return "an exception of unknown type";
    }
}

void diagnoseCurrentException(std::string_view context) noexcept {
    if (!currentDiagnostics) return;
    try {
        diagnose(std::string(context) + ": " + describeCurrentException());
    } catch (...) {
    }
}

}  // namespace kelvaris::update::detail
