// What a failure knew beyond its code. A code is all a caller is promised;
// the text behind it (an operating system's message, an exception that was
// turned into a code or swallowed) is handed to the caller's diagnostics
// hook, so that a failure on a player's machine can be explained later.
//
// Texts are collected on whatever thread notes them and handed to the sink
// only on the thread that opened the Diagnostics, so a caller's hook never
// runs concurrently with itself or with the caller's other hooks.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kelvaris::update::detail {

using DiagnosticSink = std::function<void(std::string_view)>;

// One call's diagnostics. Opening one makes it the current one of the
// opening thread; closing it hands over what is left and restores the one
// before. Texts are bounded in number and length, so a loop of failures
// cannot grow it without bound; what is dropped is counted and said.
class Diagnostics {
public:
    explicit Diagnostics(DiagnosticSink sink);
    ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // Hands every text noted so far to the sink, in the order noted. Does
    // nothing on another thread than the opening one; a sink that throws is
    // ignored.
    void deliver() noexcept;

    // The current Diagnostics of this thread, or null.
    static Diagnostics* current() noexcept;

    // Makes another thread's texts reach `diagnostics` (may be null) while it
    // lives: a thread that a call starts opens one with the caller's current.
    class Joined {
    public:
        explicit Joined(Diagnostics* diagnostics) noexcept;
        ~Joined();
        Joined(const Joined&) = delete;
        Joined& operator=(const Joined&) = delete;

    private:
        Diagnostics* previous_;
    };

    static constexpr std::size_t maxTexts = 64;
    static constexpr std::size_t maxTextBytes = 1024;

private:
    friend void diagnose(std::string_view text) noexcept;
    void add(std::string_view text) noexcept;

    DiagnosticSink sink_;
    Diagnostics* previous_;
    std::thread::id owner_;
    std::mutex guard_;
    std::deque<std::string> texts_;
    std::size_t dropped_ = 0;
};

// Notes a text for the current Diagnostics of this thread; without one it is
// dropped. Never throws.
void diagnose(std::string_view text) noexcept;

// What the exception in flight says of itself, for a handler that turns it
// into a code or swallows it: its what() where it has one. Only inside a
// catch block.
std::string describeCurrentException() noexcept;

// diagnose(context + ": " + describeCurrentException()), inside a catch block.
void diagnoseCurrentException(std::string_view context) noexcept;

}  // namespace kelvaris::update::detail
