// Makes the platform layer's system calls fail on demand, in the layer's own
// terms, so that one table of failures runs on every system. Each system maps
// the operations to its calls and the failures to its error numbers, through
// the layer's system-call table (tests/platform/posix/faults.cpp on
// posix::SystemCalls, tests/platform/windows/faults.cpp on
// windows::SystemCalls).
//
// Construct a Faults in a test; it installs counting wrappers over the live
// calls and restores them when it ends.
#pragma once

#include <string>

namespace kelvaris::testing::faults {

// What fails.
enum class Op {
    Create,  // an open that may make a file, or the making of a directory
    Write,   // a write of a file's data
    Flush,   // a flush of a file or a directory to the device
    Rename,  // the rename of an entry (publish, move)
    Link,    // a second name for an existing file
    Close,   // the close of a file (the handle is released all the same)
    Status,  // a look at an entry named by a path
};
inline constexpr int operationCount = 7;

// Why it fails.
enum class Why {
    Full,    // the volume is full
    Quota,   // the user's quota on it is used up
    Io,      // the device failed
    Denied,  // access denied
    // what a volume answers when it cannot give a file a second name
    NoLinks,       // its file system has no hard links (FAT)
    BadRequest,    // it does not take the request at all (exFAT)
    OtherVolume,   // the name would be on another volume
    TooManyLinks,  // the file has as many names as it may
};

class Faults {
public:
    Faults();
    ~Faults();
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;

    // The call of op `skip` calls after the next one fails with why, in the
    // system's `spelling`-th form of it (see spellings).
    static void failNext(Op op, Why why, int skip = 0, int spelling = 0);
    // Every call of op fails with why.
    static void failEvery(Op op, Why why);
    // The calls of op made since the last failNext or failEvery for it (or
    // since this object was made).
    static int calls(Op op);
    // How many error numbers the system has for why: Windows reports a full
    // volume as ERROR_DISK_FULL or ERROR_HANDLE_DISK_FULL, say. Each is a
    // case of its own.
    static int spellings(Why why);
    // The system's name of why's spelling-th error number, for traces.
    static std::string spelled(Why why, int spelling);
    // Every write moves at most one byte, so writing takes several calls.
    static void shortWrites();
    // An open for writing of an existing file that is read-only is refused
    // with access denied, as the system refuses it to an unprivileged user
    // (root, the CI user, is not refused, nor is anyone under Wine).
    static void refuseWritingReadOnly();
};

namespace detail {

// One operation's plan, kept by each system's side of the shim.
struct Trigger {
    int failAt = -1;  // the call numbered failAt (0 = the first) fails
    bool every = false;
    Why why = Why::Io;
    int spelling = 0;
    int calls = 0;

    bool fire() { return calls++ == failAt || every; }
};

}  // namespace detail
}  // namespace kelvaris::testing::faults
