// The platform layer: the only code that talks to the operating system.
//
// The store, the fetch and the programs reach files, directories and
// processes only through this interface, which speaks in the library's own
// terms: handles, access kinds, entry kinds and Error codes. Each operating
// system has its own folder beside this header (posix/, windows/); each turns
// its error numbers into codes in one place.
//
// Every file of a store is reached through a Directory: a handle on a
// directory that was opened from the file-system root down without following
// a link at any level. Files and subdirectories are then created, opened,
// renamed and removed relative to that handle, never by their path again, so
// swapping any directory for a link after it was checked cannot redirect the
// operation outside the tree.
#pragma once

#include <kelvaris/update.hpp>

#include "codes.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kelvaris::update::platform {

namespace fs = std::filesystem;
using detail::Code;

// An open file or directory of the operating system: a descriptor on POSIX, a
// HANDLE on Windows (both fit a pointer-sized integer).
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle noHandle = -1;

// Who may use what a call creates.
//   Private: the owner alone, to read and write (store directories, the lock,
//            keys, temporary files).
//   Public:  everyone may read, no one may write (verified release files, the
//            state file, a published server tree).
//   Program: as Public, and it may be run (a release's client).
// A file is writable through the handle that created it whatever its kind.
// Directories are Private (owner only) or, for Public and Program, readable
// and searchable by all and writable by the owner.
enum class Access : std::int32_t { Private = 0, Public = 1, Program = 2 };

// What an entry is, never following a link. Unknown: it could not be looked
// at for a reason other than its absence.
enum class Kind : std::int32_t { Missing, Regular, Directory, Link, Other, Unknown };

// What opening a chain of directories does with a level that is missing.
enum class Missing { Fail, Create };
// What a rename does with an entry that holds the target name already.
enum class Existing { Refuse, Replace };

// A full volume or an exhausted quota is "disk_space" wherever something is
// written (a create, a write, a flush, a link, a rename, a new directory),
// in place of the call's own failure code, so that a caller can tell a disk
// that needs room from one that failed.

// ---------------------------------------------------------------------------
// Path forms. Both fail "local_windows_path" for the empty path and for a
// path that begins with exactly two slashes (the form POSIX leaves to the
// implementation, the counterpart of a network path).

// Absolute (joined to the current directory), lexically normalised; a
// trailing separator stays.
fs::path normalAbsolute(const fs::path& path);
// The form handed to the system: the absolute path, not normalised.
fs::path nativePath(const fs::path& path);

// ---------------------------------------------------------------------------
// Entries named by a path, for paths that a user gave. Links are never
// followed.

// The entry's kind; Missing also for a missing parent or a parent that is not
// a directory.
Kind probe(const fs::path& path);
// True when an entry of any kind (a dangling link included) exists; Unknown
// is "filesystem_status".
bool present(const fs::path& path);
// Fails "reparse_point" when the entry is a link or cannot be looked at.
void noLink(const fs::path& path);

class File;

// ---------------------------------------------------------------------------
// Directories.

// An open directory reached from the root without following a link. Move-only;
// the handle is closed with the object.
class Directory {
public:
    // The codes a chain walk reports: the root is missing or unusable; a level
    // is a link (or vanished after it was made); a level is not a directory; a
    // level is missing where nothing may be made; a level cannot be looked at.
    struct Codes {
        Code root;
        Code link;
        Code notDirectory;
        Code missing;
        Code status;
    };
    static const Codes storeCodes;

    // Opens every level from the root down to path (normal form taken here),
    // each relative to the one above and refusing links; with
    // Missing::Create, makes missing levels (Private). A level made meanwhile by someone else is
    // judged like one that was there. Levels made before a failure stay.
    static Directory open(const fs::path& path, Missing missing, const Codes& codes = storeCodes,
                          Access access = Access::Private);
    // A directory named by a user (a command's argument): levels above it
    // that exist are reached as the system resolves them, links included;
    // the directory itself, and every level made with Missing::Create, must
    // be a real directory. The codes judge those levels.
    static Directory named(const fs::path& path, Missing missing, const Codes& codes = storeCodes,
                           Access access = Access::Private);

    Directory() = default;
    ~Directory();
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // The subdirectory at relative ('/'-separated names below this one), each
    // level opened relative to the one above and refusing links, missing ones
    // made with access under Missing::Create.
    Directory child(std::string_view relative, Missing missing, const Codes& codes = storeCodes,
                    Access access = Access::Private) const;

    // The directory that holds the entry at relative (its levels opened as
    // child() opens them) and the entry's own name, a view into relative.
    std::pair<Directory, std::string_view> holder(std::string_view relative, Missing missing,
                                                  const Codes& codes = storeCodes) const;

    // The kind of the entry at relative, never following a link at any level.
    Kind kind(std::string_view relative) const;
    // True when a directory was made at name (one level); false when the name
    // exists already. Other failures throw std::filesystem::filesystem_error.
    bool makeDirectory(std::string_view name, Access access = Access::Private) const;

    // Renames the entry from (in this directory) to `to` in target, then makes
    // the new name durable by flushing target. With Existing::Refuse an
    // existing target fails "publish_target_exists" atomically; with Replace
    // only a regular file is replaced. A link at `to` is "reparse_point"; a failed
    // rename or flush is "publish_failed". A failed flush undoes the rename,
    // so every name names what it named before; when the undo fails too, the
    // failure is "publish_undo_failed" and both names are left as they are.
    void publish(std::string_view from, const Directory& target, std::string_view to,
                 Existing existing) const;

    // Renames the entry from (in this directory) to `to` in target, without
    // replacing anything and without making it durable (a later flush or
    // commit does): "publish_target_exists", "publish_failed".
    void move(std::string_view from, const Directory& target, std::string_view to) const;

    // Makes the entries of this directory durable; "file_flush".
    void flush() const;

    // Takes an exclusive lock on this directory for as long as this handle
    // stays open; a second taker, in this process or another, fails at once
    // with "file_open_or_lock". It binds to the directory itself, so no name
    // inside it can be moved to slip past it.
    void lockExclusive() const;
    // Takes a shared lock on this directory for as long as this handle stays
    // open: others may hold shared locks too, while lockExclusive by anyone
    // fails, and nobody can rename or remove this directory (a release held
    // by a running client). "file_open_or_lock" when an exclusive lock is
    // held.
    void lockShared() const;

    // Bytes that may still be written on this directory's file system by this
    // user; "filesystem_status".
    std::uint64_t freeBytes() const;

    // Removes one file; every failure is ignored.
    void removeFile(std::string_view relative) const noexcept;
    // Removes the directory tree at relative without ever following a link
    // or crossing into another file system; a link or a mount point anywhere
    // (also one planted during the removal) stops it. Files are only
    // unlinked, never truncated or written, so a file that keeps another name
    // elsewhere keeps its bytes and its access. Answers whether the tree is
    // gone (true when nothing was there).
    bool removeTree(std::string_view relative) const noexcept;

    // The entries directly in this directory, in no set order; links are
    // reported as Link. A directory that cannot be read throws
    // std::filesystem::filesystem_error.
    void list(const std::function<void(const std::string& name, Kind kind)>& visit) const;
    // Every entry below this directory, depth first, a directory before what
    // it holds; links are reported as Link and never followed or entered.
    // `path` is '/'-separated and relative to this directory; `size` is a
    // regular file's size as the walk looked at it, 0 for any other kind.
    // visit may throw to stop the walk. A directory that cannot be read
    // throws std::filesystem::filesystem_error.
    using WalkVisit = std::function<void(const std::string& path, Kind kind, std::uint64_t size)>;
    void walk(const WalkVisit& visit) const;

    // The normal-form path this handle was opened at, for results and
    // messages; never used to reach the directory again.
    const fs::path& path() const noexcept { return path_; }
    NativeHandle handle() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != noHandle; }

private:
    Directory(NativeHandle handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
    friend class DirectoryAccess;

    NativeHandle handle_ = noHandle;
    fs::path path_;
};

// ---------------------------------------------------------------------------
// Files.

// Which file an open handle reaches and the state of its bytes: the volume,
// the file's number on it, its size and its last write time. Two looks that
// give equal identities saw the same file, not written in between.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Owns one open file, always a regular file. Opens never follow a link at the
// file (a link is "not_regular_file") and never block on a FIFO or a device.
// Any refused open is "file_open_or_lock".
//   Read: read only; others may read it too.
//   New:  read and write; created exclusively (an existing name is refused)
//         with the given access.
//   Append: read and write an existing file, shared with no one; its
//         position starts at the beginning and stays at the end of what is
//         read.
//   Lock: read and write, made when missing, and held exclusively for the
//         life of the File: a second opener, in this process or another, fails
//         at once. The lock is taken on the name: when the name no longer
//         refers to the locked file once the lock is held, the open fails.
class File {
public:
    enum class Mode : std::int32_t { Read = 0, New = 1, Lock = 2, Append = 3 };

    // The file at relative below directory (intermediate levels must be real
    // directories, never links).
    File(const Directory& directory, std::string_view relative, Mode mode,
         Access access = Access::Private);
    // The file at path; only the last element is refused when it is a link.
    File(const fs::path& path, Mode mode, Access access = Access::Private);
    // A file named by a user for reading (a command's input): links are
    // followed, but only a regular file opens, and a FIFO or a device never
    // blocks the open. "file_open_or_lock" and "not_regular_file".
    static File input(const fs::path& path);

    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Bytes read, 0 at end of file; "file_read".
    std::size_t read(std::uint8_t* buffer, std::size_t count);
    // All bytes or "file_write".
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes);
    // Flushes the file's data to the device; "file_flush". Never retried.
    void flush();
    // Closes now and reports a failed close ("file_close"); the handle is
    // released either way. The destructor closes quietly.
    void close();

    // True when no one but the file's owner may read or write it.
    bool ownerOnly() const;
    // The file's size; "file_read".
    std::uint64_t size() const;
    // Which file this is (see FileIdentity); "file_read".
    FileIdentity identity() const;
    // The number of names the file has; "file_read". A file of a download
    // area with more than one was linked from elsewhere and is never trusted.
    std::uint64_t linkCount() const;
    // Gives the file exactly the access of `access`; "file_write".
    void setAccess(Access access);
    // Makes this (new, empty) file share the blocks of source, so that the
    // copy costs no data written; false, and nothing changed, where the file
    // system cannot (then copy the bytes). The read position of both files
    // stays at the start.
    bool cloneFrom(const File& source);
    // Moves the read and write position to the end of the file; "file_read".
    void seekToEnd();
    // A hint that what was written so far will be flushed soon: the system
    // may start writing it out now, so that the flush finds it done. Never
    // fails; a failed write-back is reported by the flush.
    void startWriteback() noexcept;

    NativeHandle handle() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != noHandle; }

private:
    explicit File(NativeHandle handle) : handle_(handle) {}
    friend class DirectoryAccess;

    NativeHandle handle_ = noHandle;
};

// A whole open file's bytes as one range of memory, for a reader that needs
// them so (the base of a patch) or a writer that places bytes anywhere in a
// file of known size (the result of one). Pages are read from, and written
// to, the file as they are used: nothing is copied into the process's private
// memory, and release() gives the pages up again, so that what the process
// keeps resident is what it touched since the last release, whatever the
// file's size. Move-only; unmapped with the object, before the File it maps
// may close. The file should keep its size while it is mapped: only files the
// store or the download area holds (read-only, or private) are mapped. Yet
// another process may still cut one short, and a device may fail to read a
// page, so mapped bytes are read and written only inside guard().
class Mapping {
public:
    // Runs step(context), which reads or writes the bytes of mappings, so
    // that a page that cannot be had fails "file_map" instead of ending the
    // process: its file was cut short under the mapping, or the device failed
    // to read it. The step then ends at that access and never returns to its
    // caller, so it must hold nothing that would need undoing at any access
    // of mapped bytes: no object with a destructor, no lock, nothing owned
    // that its context does not record (plain C code over the bytes, such as
    // a decoder's or a digest's step). Whatever it was changing is left
    // half-made and must be thrown away. Faults of other kinds, and faults
    // outside a guard, are the system's as before. Safe on any number of
    // threads at once; a guard may hold another.
    static void guard(void (*step)(void* context) noexcept, void* context);
    template <typename Step>
    static void guard(Step& step) {
        guard([](void* context) noexcept { (*static_cast<Step*>(context))(); }, &step);
    }

    // The file's bytes as they are, read-only; "file_map". An empty file
    // maps to no bytes.
    static Mapping read(const File& file);
    // The file, open for writing, is given exactly `size` bytes first, its
    // blocks reserved, so that no write through the mapping can find the
    // volume full ("disk_space", "file_write"); then mapped for writing
    // ("file_map"). Bytes written land in the file as the system writes the
    // pages back; a flush of the File makes them durable.
    static Mapping write(File& file, std::uint64_t size);

    Mapping() = default;
    ~Mapping();
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    std::span<std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    // Drops every page of the mapping from the process's resident memory;
    // the next use reads it from the file (or the system's cache of it)
    // again. Written pages keep their bytes. Never fails.
    void release() noexcept;

private:
    Mapping(std::uint8_t* data, std::size_t size, NativeHandle section)
        : data_(data), size_(size), section_(section) {}
    friend class MappingAccess;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    // The system's object behind the view where it has one (Windows' section).
    NativeHandle section_ = noHandle;
};

// Whole file, at most limit bytes ("file_limit" above it).
std::string readSmall(File& file, std::uint64_t limit);
std::string readSmall(const Directory& directory, std::string_view relative,
                      std::uint64_t limit);
std::string readSmall(const fs::path& path, std::uint64_t limit);
// Creates a new file (never overwriting), writes everything and flushes it.
void writeNew(const Directory& directory, std::string_view relative, std::string_view bytes,
              Access access);

// ---------------------------------------------------------------------------
// The system's random source.

// Fills every byte of bytes from the operating system's cryptographic random
// source (Linux: getrandom; other POSIX systems, or a kernel without it:
// /dev/urandom; Windows: BCryptGenRandom); "crypto_random" when it cannot.
void randomBytes(std::span<std::uint8_t> bytes);
// 2 * count lower-case hexadecimal digits of random bytes, for names nobody
// can guess ("crypto_random").
std::string randomHex(std::size_t count);

// ---------------------------------------------------------------------------
// Directories made for one job.

// A new directory prefix + 32 random hexadecimal digits directly inside
// parent, made with access, removed with everything below it (never following a link)
// when the object ends, unless it was kept. A name already taken, by anything,
// fails `takenCode` and is left alone; "crypto_random" when no name can be
// drawn. A directory whose creation failed half-way is removed again.
class TemporaryDirectory {
public:
    TemporaryDirectory(const Directory& parent, std::string_view prefix, Code takenCode,
                       Access access = Access::Private);
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const Directory& directory() const noexcept { return directory_; }
    const std::string& name() const noexcept { return name_; }
    const Directory& parent() const noexcept { return parent_; }
    // The directory stays when the object ends.
    void keep() noexcept { kept_ = true; }
    // Removes it now (never following a link); answers whether it is gone
    // (true when it was kept or is gone already). What stays is tried again
    // when the object ends, quietly: a caller that must know asks here.
    [[nodiscard]] bool remove() noexcept;

private:
    Directory parent_;
    Directory directory_;
    std::string name_;
    bool kept_ = false;
};

// A staging directory that becomes durable and public in one step. Files are
// created in it (from several threads if need be), written, and finished;
// commit() then puts every byte and every entry of the stage on stable
// storage and publishes it under its final name by one rename. A stage that
// is not committed is removed when the object ends. However many files a
// stage holds, it keeps only a fixed number of handles open.
class Stage {
public:
    // A new directory prefix + 32 hex digits inside parent; `takenCode` when
    // the name is taken. Made before anything is written into it.
    Stage(const Directory& parent, std::string_view prefix, Code takenCode);
    ~Stage();
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    const Directory& directory() const noexcept { return temporary_.directory(); }
    const std::string& name() const noexcept { return temporary_.name(); }

    // A new file at relative, its missing directories made, open for writing.
    // Safe from several threads at once.
    File create(std::string_view relative, Access access);
    // The file is written in full: its handle is closed ("file_close") and
    // its data may start on its way to the disk.
    void finish(File file);

    // Gives the file `source`, open from fromRelative below from, a second
    // name at relative in the stage (its directories made) without copying a
    // byte: true when the new name reaches the very file `source` holds open.
    // False, with nothing staged, where that cannot be done here (another
    // volume, a file system without hard links, a file whose access is not
    // `access`, too many names): the caller copies instead. A full volume is
    // "disk_space". A linked file is already on stable storage: commit()
    // flushes only its new name.
    bool link(const File& source, const Directory& from, std::string_view fromRelative,
              std::string_view relative, Access access);

    // Renames the finished file at fromRelative below from into the stage at
    // relative (its directories made), with the given access. A file with
    // more than one name is refused ("file_open_or_lock"): its access would
    // change for the other names too.
    void moveIn(const Directory& from, std::string_view fromRelative, std::string_view relative,
                Access access);

    // Flushes everything written into the stage ("file_flush"), renames it to
    // `to` inside target without replacing anything and flushes target
    // (the codes of Directory::publish). The stage is gone from its own name
    // afterwards; on failure it is removed when the object ends.
    void commit(const Directory& target, std::string_view to);
    // Removes a stage that is not to be committed, now; answers whether
    // nothing of it is left (true after a commit). A file of the stage that
    // cannot be removed keeps it: on Windows, one held open elsewhere
    // without delete sharing, under any of its names.
    [[nodiscard]] bool discard() noexcept;

private:
    TemporaryDirectory temporary_;
    struct Durability;
    std::unique_ptr<Durability> durability_;
};

// Stage::link for a tree that is not a stage (the release server's tree,
// whose folders the caller makes with their own access): a second name for
// the file `source` at relative below `to`, or false where none can be made
// and the caller copies. The new name is not flushed.
bool linkFile(const File& source, const Directory& from, std::string_view fromRelative,
              const Directory& to, std::string_view relative, Access access);

// ---------------------------------------------------------------------------
// Processes, the user's folders and the terminal.

// How many more handles (files, directories, connections) this process may
// open at this moment before the system refuses one for their number. Where
// a limit applies that one operation could reach (POSIX: the soft limit on
// open descriptors, often 1024 and sometimes far lower), that limit less the
// handles open now; none where none does (Windows, whose limit per process
// is millions of handles), and where the limit is unlimited: the cores alone
// bound what an operation runs at once. The answer is a moment's: other
// threads of the process may open handles meanwhile. Never fails; a limit
// that cannot be read is none.
std::optional<std::size_t> handlesLeft() noexcept;

// Starts the program open in `program` (the very file that was checked, so a
// file renamed over its name meanwhile is never started) with the argument
// list holding only `shownPath`, in the directory `workingDirectory`, with the
// environment inherited and no other handle inherited, and waits for it.
// Answers 0 when it exited 0, else 1 (a signal included). "launch_create",
// "launch_wait".
int runAndWait(const File& program, const Directory& workingDirectory, const fs::path& shownPath);

// runAndWait for a program handed an argument list of its own (the running
// program's replacement, run to check it and then for the player's command):
// started from `program` with `arguments` (the first is the name it is shown
// under; each reaches it as one argument, spaces and quotes included) in this
// process's working directory, the environment inherited and no other handle,
// and waited for. Answers its exit code as it gave it; a program ended any
// other way (a signal) answers 1. "launch_create", "launch_wait".
int runWithArguments(const File& program, std::span<const fs::path> arguments);

// The running program's own file, as the system names it (absolute; links
// resolved on POSIX); "own_program" when the system cannot tell.
fs::path ownProgram();

// How long a step that another process holds a file from (a virus scanner
// that opened a new program to look at it) is tried again before its
// failure stands.
inline constexpr int heldRetryMilliseconds = 5000;
// Runs step, and again while it fails because another process holds the
// file it renames or opens for a moment: a sharing or lock violation on
// Windows. Between tries it waits a little, for heldRetryMilliseconds in all;
// then the last failure stands. Any other failure stands at once. POSIX lets
// no process hold a file so: there the step runs once.
void retryWhileHeld(const std::function<void()>& step);

// Puts the finished program file `fresh` of folder under the running
// program's name `name`, its old file keeping the free name `aside`, and
// flushes the folder. Each rename is tried again while another process holds
// the file (retryWhileHeld). POSIX renames over a running program's file:
// the old file first gets `aside` as a second name, then `fresh` replaces
// `name` in one rename, so the name holds the old or the new program at
// every moment. Windows refuses to replace a running program's file but lets
// it be renamed: `name` is renamed to `aside`, then `fresh` to `name`, and a
// process ended between the two leaves the program at `aside` alone
// (docs/WINDOWS.md). "publish_target_exists", "publish_failed",
// "file_flush"; when the second step fails, the first is undone.
void replaceProgram(const Directory& folder, std::string_view fresh, std::string_view name,
                    std::string_view aside);

// The user's local application-data folder as the system gives it; nullopt
// when there is none. Not checked further here: the caller refuses relative
// paths and a bare root.
std::optional<fs::path> localDataFolder();

// The user's home folder (on Windows the user's profile folder); nullopt when
// there is none.
std::optional<fs::path> homeFolder();

// The operating system's name, version and machine in one line, for a log
// ("Linux 6.1.0-18-amd64 x86_64", "Windows 10.0.19045"); "unknown" when the
// system does not say.
std::string systemVersion();

// The proxy the user's system settings name for a request of `scheme`
// ("http" or "https") to `host`: a proxy URL ("http://proxy.example:3128"),
// or "" for a direct connection. Elsewhere than Windows, the usual
// environment variables: https_proxy (HTTPS_PROXY) for https, http_proxy for
// http (never HTTP_PROXY, which a web server's child may be handed from a
// request), all_proxy (ALL_PROXY) for either, and no_proxy (NO_PROXY): "*",
// or host names and domains (".example.com" and "example.com" both match
// its subdomains) separated by commas. On Windows the user's proxy
// configuration (Internet Options: a proxy for all protocols or one per
// protocol, and its bypass list, "<local>" for names without a dot); an
// automatic configuration (a script, auto-detection) is not run, so it
// answers direct.
std::string systemProxy(std::string_view scheme, std::string_view host);

// True when standard error is a terminal (for a progress line).
bool standardErrorIsTerminal() noexcept;

// A console window of the program's own: true when the process is the only
// one attached to its console, and standard input and standard error are both
// that console. That is a program started from Explorer (a double click, a
// shortcut), whose window closes the moment the program ends. False when it
// shares the console with a shell or another program, when either stream is
// a pipe, a file or a device, and on POSIX, where a terminal belongs to the
// shell that runs the program and outlives it.
bool ownsInteractiveConsole() noexcept;
// Forgets the keys typed on the console of standard input so far: they were
// meant for what ran before, not for a question asked next. Does nothing
// where standard input is no console.
void discardTypedKeys() noexcept;
// Waits until a key is pressed on the console of standard input. Releasing
// a key does not count, nor pressing Shift, Ctrl, Alt, the Windows keys or a
// lock key alone (Alt-Tab to another window must not end the wait). Returns
// at once where standard input is no console, and when it cannot be read.
void waitForKeyPress() noexcept;

// Makes standard output and standard error write bytes as given, every line
// ending with a line feed alone (Windows' C runtime would otherwise write a
// carriage return before it). Called once, before anything is written.
void bytesOnStandardStreams() noexcept;

// Turns the requests to stop the process (Ctrl-C; a termination request)
// into a flag for the life of the object, instead of ending the process.
// One at a time; the previous handling is restored at the end.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    // True once a request arrived.
    bool requested() const noexcept;
};

}  // namespace kelvaris::update::platform
