// Helpers of the program tests: running a program as a real process,
// signing with the tests' compiled key, writing releases and a client, and a
// static HTTP server on the compiled test port.
#pragma once

#include "support/test_support.hpp"

#include <openssl/pem.h>

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#ifndef _WIN32
extern char** environ;
#endif

namespace kelvaris::testing {

// The tests that serve the compiled base URL take turns at its port.
class PortTurn {
public:
#ifndef _WIN32
    PortTurn() {
        lock_ = ::open(KELVARIS_TEST_SERVER_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) throw std::runtime_error("server lock");
    }
    ~PortTurn() { ::close(lock_); }

private:
    int lock_ = -1;
#else
    PortTurn() {
        const std::wstring name =
            L"Local\\kelvaris-test-port-" + std::to_wstring(KELVARIS_TEST_SERVER_PORT);
        mutex_ = ::CreateMutexW(nullptr, FALSE, name.c_str());
        if (!mutex_) throw std::runtime_error("server lock");
        const DWORD waited = ::WaitForSingleObject(mutex_, INFINITE);
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
            throw std::runtime_error("server lock");
    }
    ~PortTurn() {
        ::ReleaseMutex(mutex_);
        ::CloseHandle(mutex_);
    }

private:
    HANDLE mutex_ = nullptr;
#endif
    PortTurn(const PortTurn&) = delete;
    PortTurn& operator=(const PortTurn&) = delete;
};


#ifndef _WIN32
inline const fs::path mainProgram = KELVARIS_MAIN_BOOTSTRAP;
inline const fs::path testProgram = KELVARIS_TEST_BOOTSTRAP;
inline const fs::path badKeyProgram = KELVARIS_TEST_BOOTSTRAP_BADKEY;
// The test configuration built with KELVARIS_COMPILED_OFFLINE.
inline const fs::path offlineProgram = KELVARIS_TEST_BOOTSTRAP_OFFLINE;
inline const fs::path nextProgram = KELVARIS_TEST_BOOTSTRAP_NEXT;
#else
// The test variants are built beside the test program.
inline fs::path besideThisProgram(const char* name) {
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return fs::path(self).parent_path() / fs::path(name).filename();
}
inline const fs::path testProgram = besideThisProgram(KELVARIS_TEST_BOOTSTRAP);
inline const fs::path badKeyProgram = besideThisProgram(KELVARIS_TEST_BOOTSTRAP_BADKEY);
inline const fs::path offlineProgram = besideThisProgram(KELVARIS_TEST_BOOTSTRAP_OFFLINE);
inline const fs::path nextProgram = besideThisProgram(KELVARIS_TEST_BOOTSTRAP_NEXT);
#endif

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

#ifndef _WIN32
struct RunOptions {
    fs::path workingDirectory;  // empty: the test's own
    // Environment changes: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> environment;
};

// Runs program with the arguments (element 0 is the program's path) and
// collects its exit code and both output streams exactly.
inline Outcome runProgram(const fs::path& program, const std::vector<std::string>& arguments,
                          const RunOptions& options = {}) {
    TempDir streams;
    const std::string outPath = (streams / "out").string();
    const std::string errPath = (streams / "err").string();

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (!options.environment.contains(name)) environment.push_back(text);
    }
    for (const auto& [name, value] : options.environment)
        if (value) environment.push_back(name + "=" + *value);

    std::vector<std::string> argvText{program.string()};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            dup2(in, 0) < 0)
            _exit(125);
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid");
    Outcome outcome;
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = readFile(outPath);
    outcome.err = readFile(errPath);
    return outcome;
}

#else
struct RunOptions {
    fs::path workingDirectory;  // empty: the test's own
};

// Runs program with the arguments, each quoted on the command line, its
// standard output and error in files, and collects its exit code and both
// streams exactly.
inline Outcome runProgram(const fs::path& program, const std::vector<std::wstring>& arguments,
                          const RunOptions& options = {}) {
    TempDir streams;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const auto open = [&](const fs::path& path, DWORD access, DWORD disposition) {
        return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE out = open(streams / "out", GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE err = open(streams / "err", GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE in = open("NUL", GENERIC_READ, OPEN_EXISTING);
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const std::wstring& argument : arguments) line += L" \"" + argument + L"\"";
    std::vector<wchar_t> text(line.begin(), line.end());
    text.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION started{};
    const BOOL created = ::CreateProcessW(
        program.c_str(), text.data(), nullptr, nullptr, TRUE, 0, nullptr,
        options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str(), &startup,
        &started);
    ::CloseHandle(out);
    ::CloseHandle(err);
    ::CloseHandle(in);
    if (!created) throw std::runtime_error("CreateProcessW");
    ::CloseHandle(started.hThread);
    DWORD code = 0;
    ::WaitForSingleObject(started.hProcess, INFINITE);
    ::GetExitCodeProcess(started.hProcess, &code);
    ::CloseHandle(started.hProcess);
    Outcome outcome;
    outcome.exitCode = static_cast<int>(code);
    outcome.out = readFile(streams / "out");
    outcome.err = readFile(streams / "err");
    return outcome;
}

#endif

inline std::string reject(std::string_view code) { return "REJECT " + std::string(code) + "\n"; }

// The private key whose public half the test programs trust.
class CompiledKey {
public:
    CompiledKey() {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(KELVARIS_TEST_SIGNING_KEY, "r"),
                                                      BIO_free);
        if (!bio) throw std::runtime_error("test signing key missing");
        key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        if (!key_) throw std::runtime_error("test signing key unreadable");
    }

    std::string sign(std::string_view bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        if (!context ||
            EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                           &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) != 1 ||
            length != 64)
            throw std::runtime_error("sign");
        return signature;
    }

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

inline std::uint64_t wallClock() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A manifest for the compiled policy of the test programs, valid now.
inline ManifestText compiledManifest(std::uint64_t release) {
    ManifestText m;
    m.product = "drune772";
    m.channel = "playtest";
    m.launcherFeature = "signed-https-v1";
    m.keyId = "drune-playtest-20261009";
    m.release = std::to_string(release);
    m.issued = std::to_string(wallClock() - 60);
    m.expires = std::to_string(wallClock() + 86400);
    return m;
}

#ifndef _WIN32
// A client that reports where it runs and how many arguments it got, then
// exits with the given code.
inline std::string clientScript(int exitCode) {
    return "#!/bin/sh\necho \"client cwd=$(pwd -P) args=$#\"\nexit " + std::to_string(exitCode) +
           "\n";
}
#else
// The test client program (tests/platform/client), which reports where it
// runs and its command line, with its exit code appended to its bytes.
inline std::string clientScript(int exitCode) {
    return readFile(besideThisProgram("kelvaris-test-client.exe")) +
           "kelvaris-client-exit=" + std::to_string(exitCode);
}
#endif

// One signed release: its files, manifest and signature.
struct Release {
    std::vector<std::pair<std::string, std::string>> files;
    std::string manifest;
    std::string signature;
    std::string digest;
    std::uint64_t number = 0;

    Release(std::uint64_t release, std::vector<std::pair<std::string, std::string>> contents,
            const CompiledKey& key, std::string minimumLauncher = "1")
        : files(std::move(contents)), number(release) {
        ManifestText m = compiledManifest(release);
        m.minimumLauncher = std::move(minimumLauncher);
        for (const auto& [path, bytes] : files) m.add(path, bytes);
        manifest = m.text();
        signature = key.sign(manifest);
        digest = sha256Hex(manifest);
    }

    // The payload directory and the two metadata files, as install takes them.
    void writeLocal(const fs::path& payload, const fs::path& manifestFile,
                    const fs::path& signatureFile) const {
        fs::create_directories(payload);
        for (const auto& [path, bytes] : files) writeFile(payload / path, bytes);
        writeFile(manifestFile, manifest);
        writeFile(signatureFile, signature);
    }

    // The release server's tree below base: the metadata and
    // releases/N-DIGEST/<files>.
    void publish(const fs::path& base) const {
        const fs::path dir = base / "releases" / (std::to_string(number) + "-" + digest);
        for (const auto& [path, bytes] : files) writeFile(dir / path, bytes);
        writeFile(base / "release.manifest", manifest);
        writeFile(base / "release.signature", signature);
    }

    std::string receipt() const {
        return "OK release=" + std::to_string(number) + " manifest=" + digest + "\n";
    }
};

#ifndef _WIN32
// A static HTTP server (python3 -m http.server) on 127.0.0.1 at the port the
// test program's base URL names, serving root. A file lock serialises the
// tests that need the port; the server is stopped on destruction.
class StaticServer {
public:
    explicit StaticServer(const fs::path& root) {
        lock_ = ::open(KELVARIS_TEST_SERVER_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) throw std::runtime_error("server lock");
        try {
            start(root);
        } catch (...) {
            ::close(lock_);
            throw;
        }
    }
    ~StaticServer() {
        stop();
        ::close(lock_);
    }
    StaticServer(const StaticServer&) = delete;
    StaticServer& operator=(const StaticServer&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    static constexpr int port = KELVARIS_TEST_SERVER_PORT;

private:
    void start(const fs::path& root) {
        // Something else answering on the port would stand in for the server.
        if (accepting()) throw std::runtime_error("the test http server's port is in use");
        const std::string portText = std::to_string(port);
        const std::string rootText = root.string();
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1",
                   portText.c_str(), "--directory", rootText.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once it accepts connections; a server that exits is a failure.
        for (int attempt = 0; attempt < 300; ++attempt) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("the test http server did not start");
            }
            if (accepting()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        throw std::runtime_error("the test http server is not accepting connections");
    }

    static bool accepting() {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(s);
        return ok;
    }

    int lock_ = -1;
    pid_t pid_ = -1;
};
#endif

}  // namespace kelvaris::testing
