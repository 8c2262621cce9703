// Mapped files under their guard, on real files, on every system: a page
// that the file no longer has fails the guarded access with "file_map", and
// the process, the thread and later guards go on. What a fault outside a
// guard does: posix/posix_test.cpp; Windows' in-page error:
// windows/windows_test.cpp.
#include <thread>
#include <vector>

#include "platform/system.hpp"

namespace kelvaris::testing {
namespace {
using platform::File;
using platform::Mapping;
using Mode = File::Mode;

// Larger than a page on every system this runs on.
constexpr std::uint64_t unit = 65536;

enum class Side { Read, Write };

// A mapping of a file of three units (byte i is i % 251), for reading or for
// writing.
struct Mapped {
    Mapped(const fs::path& path, Side side) {
        std::string bytes(3 * unit, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
        writeFile(path, bytes);
        if (side == Side::Read) {
            file = File(path, Mode::Read);
            mapping = Mapping::read(file);
        } else {
            file = File(path, Mode::Append);
            mapping = Mapping::write(file, 3 * unit);
        }
    }
    File file;
    Mapping mapping;
};

// The byte at `at` read, or 7 written there, under the guard.
int access(const Mapping& mapping, Side side, std::uint64_t at) {
    int seen = -1;
    std::uint8_t* const byte = mapping.bytes().data() + at;
    auto step = [&]() noexcept {
        if (side == Side::Read)
            seen = *byte;
        else
            *byte = 7;
    };
    Mapping::guard(step);
    return seen;
}

// Windows refuses to cut short a file while a view of it is mapped
// (ERROR_USER_MAPPED_FILE; the layer's handles also share no writing), so
// there a vanished page comes only from a failed read of the device:
// windows/windows_test.cpp raises that in-page error. The refusal, if any.
std::string cut(const fs::path& path, std::uint64_t size) {
    std::error_code error;
    fs::resize_file(path, size, error);
    return error ? error.message() : "";
}
inline constexpr const char* noCut =
    "this system cuts no mapped file short (Windows: ERROR_USER_MAPPED_FILE); the in-page "
    "error is tested by WindowsMapping.AnInPageErrorFailsTheGuardedAccess. Refused: ";

TEST(Mapping, APageCutAwayFailsTheGuardedAccess) {
    TempDir dir;
    struct Case {
        const char* name;
        Side side;
        std::uint64_t cutTo;
        std::uint64_t at;
        bool fails;
    };
    const Case cases[] = {
        // past the file's new end
        {"a read past the new end", Side::Read, unit, 2 * unit + 5, true},
        {"a read of a file cut to nothing", Side::Read, 0, 0, true},
        {"a write past the new end", Side::Write, unit, 2 * unit + 5, true},
        {"a write into a file cut to nothing", Side::Write, 0, 0, true},
        // what the file kept is there as before
        {"a read of what is left", Side::Read, unit, 5, false},
        {"a write of what is left", Side::Write, unit, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "mapped";
        fs::remove(path);
        Mapped mapped(path, c.side);
        if (const std::string refused = cut(path, c.cutTo); !refused.empty())
            GTEST_SKIP() << noCut << refused;
        if (c.fails) {
            EXPECT_CODE(access(mapped.mapping, c.side, c.at), "file_map");
        } else {
            EXPECT_EQ(access(mapped.mapping, c.side, c.at), c.side == Side::Read ? 5 : -1);
        }
        // The guard holds for the next access as for the first.
        if (c.cutTo > 0) {
            EXPECT_NO_THROW(access(mapped.mapping, c.side, 1));
        }
        // And for another mapping, whole.
        {
            const Mapped whole(dir / "whole", Side::Read);
            EXPECT_EQ(access(whole.mapping, Side::Read, 3 * unit - 1), (3 * unit - 1) % 251);
        }
        fs::remove(dir / "whole");
    }
}

// Guards on several threads at once: each thread's fault fails its own
// access, never another's, while the others' accesses go on.
TEST(Mapping, GuardsOnSeveralThreadsAreEachTheirOwn) {
    TempDir dir;
    constexpr int threads = 4;
    std::vector<std::string> outcomes(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            const fs::path path = dir / ("mapped-" + std::to_string(t));
            const Side side = t % 2 ? Side::Write : Side::Read;
            Mapped mapped(path, side);
            // Even threads lose the end of their file, odd ones keep it all.
            const bool cutShort = t % 2 == 0;
            if (cutShort) {
                if (const std::string refused = cut(path, unit); !refused.empty()) {
                    outcomes[t] = "refused: " + refused;
                    return;
                }
            }
            std::string outcome = "ok";
            for (int round = 0; round < 200; ++round) {
                try {
                    access(mapped.mapping, side, 2 * unit + round);
                } catch (const update::Error& error) {
                    outcome = error.what();
                }
            }
            outcomes[t] = outcome;
        });
    }
    for (std::thread& thread : running) thread.join();
    if (outcomes[0].starts_with("refused: ")) GTEST_SKIP() << noCut << outcomes[0].substr(9);
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(outcomes[t], t % 2 == 0 ? "file_map" : "ok");
    }
}

}  // namespace
}  // namespace kelvaris::testing
