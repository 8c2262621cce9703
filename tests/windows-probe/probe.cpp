// The Windows chain end to end: static OpenSSL, curl (with nghttp2) and zstd
// from the dependency cache, the Windows file calls the store relies on,
// std::thread from the posix compiler flavour, and a fetch from a loopback
// server, all under Wine.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <windows.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Each byte becomes two lowercase digits, the high half first: 0xba gives "b" from 0xba >> 4 and
// "a" from 0xba & 15. The input has to be unsigned, or a byte above 127 would give a negative
// index.
std::string hex(const unsigned char* data, unsigned size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// A failed digest gives an empty string, which equals no expected hash, so the caller's comparison
// reports it. On success EVP_Digest sets size to 32, and the result has 64 digits.
std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  return hex(digest, size);
}

TEST(WindowsProbe, Sha256ThroughEvpOnSeveralThreads) {
  const std::string expected = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256("abc"), expected);
  std::mutex mutex;
  std::vector<std::string> results;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The threads borrow mutex and results by reference, so both must outlive the joins below.
    threads.emplace_back([&] {
      // Hashing happens before the lock is taken, so several threads can be inside OpenSSL at
      // once; the mutex guards only the vector.
      auto digest = sha256("abc");
      std::lock_guard lock(mutex);
      results.push_back(digest);
    });
  }
  // Joining comes before results is read without the lock, and a thread destroyed while still
  // joinable would end the process.
  for (auto& thread : threads) thread.join();
  // Four equal strings are expected, so the order in which the threads finish does not matter, but
  // a missing or different digest does.
  EXPECT_EQ(results, std::vector<std::string>(4, expected));
}

// mingw's OpenSSL default folder is /usr/local/ssl, that is C:\usr\local\ssl,
// which any user may create; the cache's build moves it where only
// administrators write (and reads no configuration file unless asked).
TEST(WindowsProbe, OpenSslFoldersAreAdministratorsOnly) {
  // The view makes this a comparison of text, not of pointers. It is exact, quotes and forward
  // slashes included, so a change of the build's folder has to be repeated here.
  EXPECT_EQ(std::string_view(OpenSSL_version(OPENSSL_DIR)),
            "OPENSSLDIR: \"C:/Windows/System32/kelvaris-openssl/ssl\"");
}

TEST(WindowsProbe, CurlHasTheThreadedResolverSchannelAndHttp2) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  // Without an asynchronous resolver a slow name lookup could hold a transfer beyond its timeout.
  EXPECT_TRUE(info->features & CURL_VERSION_ASYNCHDNS);
  EXPECT_TRUE(info->features & CURL_VERSION_SSL);
  EXPECT_TRUE(info->features & CURL_VERSION_HTTP2);
  EXPECT_NE(info->nghttp2_version, nullptr);
  ASSERT_NE(info->ssl_version, nullptr);
  // The whole string has to match: a curl built with further TLS backends would list them here too
  // and fail.
  EXPECT_EQ(std::string_view(info->ssl_version), "Schannel");
  std::vector<std::string> protocols;
  // The protocol list ends with a null pointer, not a count.
  for (auto p = info->protocols; *p; ++p) protocols.emplace_back(*p);
  // Any additional protocol compiled into curl fails this, not just a missing one.
  EXPECT_EQ(protocols, (std::vector<std::string>{"http", "https"}));
}

// The static zstd: the library its header describes, and a round trip.
TEST(WindowsProbe, ZstdCompressesAndDecompresses) {
  EXPECT_EQ(ZSTD_versionNumber(), static_cast<unsigned>(ZSTD_VERSION_NUMBER));
  std::string text;
  // Only 37 different lines repeat, 582 bytes a cycle and 31458 bytes in all, so the limit of a
  // tenth checked below is 3145 bytes.
  for (int i = 0; i < 2000; ++i) text += "release file " + std::to_string(i % 37) + "\n";
  std::string packed(ZSTD_compressBound(text.size()), '\0');
  const size_t size = ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 19);
  // zstd returns errors as very large size_t values, so this check must come before size is used
  // as a length.
  ASSERT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  EXPECT_LT(size, text.size() / 10);
  std::string unpacked(text.size(), '\0');
  // Only the first size bytes of packed are the frame; the zeros after it must not be passed on.
  EXPECT_EQ(ZSTD_decompress(unpacked.data(), unpacked.size(), packed.data(), size), text.size());
  EXPECT_EQ(unpacked, text);
}

// Owns one file handle and closes it at the end of the scope, also when a failed ASSERT returns
// early. The value it skips is CreateFileW's failure value, not the null that some other Windows
// calls return.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // A copy would close the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Create, write, flush and publish a file by rename on extended-length paths,
// as the store does.
TEST(WindowsProbe, CreateFlushAndMoveOnExtendedLengthPaths) {
  wchar_t temp[MAX_PATH + 1];
  ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
  wchar_t full[MAX_PATH + 1];
  // The extended-length prefix turns off path normalisation, so the path must be absolute and in
  // its final form before the prefix is added.
  ASSERT_NE(GetFullPathNameW(temp, MAX_PATH + 1, full, nullptr), 0u);
  // The temporary path already ends in a backslash, so the name follows directly; the process id
  // keeps parallel runs apart.
  std::wstring dir = std::wstring(L"\\\\?\\") + full + L"kelvaris-probe-" +
                     std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr)) << GetLastError();
  const std::wstring staged = dir + L"\\state.new";
  const std::wstring target = dir + L"\\state";
  const std::string content = "release\t42\n";
  {
    // The block ends before the rename because a handle opened with share mode 0 would make
    // MoveFileExW fail.
    Handle file(CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(file.h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.h, content.data(), DWORD(content.size()), &written, nullptr));
    EXPECT_EQ(written, content.size());
    // The content is flushed before the rename, so the final name does not appear ahead of its
    // data.
    EXPECT_TRUE(FlushFileBuffers(file.h)) << GetLastError();
    // A second exclusive create of the same name fails.
    Handle again(CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_EQ(again.h, INVALID_HANDLE_VALUE);
  }
  ASSERT_TRUE(MoveFileExW(staged.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      << GetLastError();
  EXPECT_EQ(GetFileAttributesW(staged.c_str()), INVALID_FILE_ATTRIBUTES);
  // The error has to be read right after the attribute query, before another call replaces it.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  {
    Handle file(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(file.h, INVALID_HANDLE_VALUE) << GetLastError();
    char buffer[64];
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(file.h, buffer, sizeof buffer, &read, nullptr));
    // ReadFile adds no terminator, so the string is built from the count, here 11 bytes.
    EXPECT_EQ(std::string(buffer, read), content);
  }
  EXPECT_TRUE(DeleteFileW(target.c_str()));
  EXPECT_TRUE(RemoveDirectoryW(dir.c_str()));
}

// CreateProcessW, WaitForSingleObject and GetExitCodeProcess, as the launch
// does, on the child program built beside this one.
TEST(WindowsProbe, LaunchesAWideCharacterProgramAndReadsItsExitCode) {
  wchar_t self[MAX_PATH + 1];
  const DWORD size = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  ASSERT_GT(size, 0u);
  std::wstring child(self, size);
  // The separator stays in the folder part: C:\build\probe.exe gives
  // C:\build\windows_probe_child.exe.
  child = child.substr(0, child.find_last_of(L"\\/") + 1) + L"windows_probe_child.exe";
  // The child sees the first quoted part as argv[0] and the second, space included, as argv[1].
  // The escapes keep the text independent of the source file's encoding.
  std::wstring command = L"\"" + child + L"\" \"\u00fcnic\u00f6de \u4e16\u754c\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
  ASSERT_TRUE(CreateProcessW(child.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &process))
      << GetLastError();
  // Without the wait, the exit code could still read as STILL_ACTIVE.
  EXPECT_EQ(WaitForSingleObject(process.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// curl may deliver the body in several pieces, so each is appended to the string given as
// CURLOPT_WRITEDATA. Returning anything but the full byte count would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

TEST(WindowsProbe, FetchesFromALoopbackServer) {
  const char* state = std::getenv("KELVARIS_PROBE_SERVER_STATE");
  if (!state) GTEST_SKIP() << "KELVARIS_PROBE_SERVER_STATE is not set (run through ctest)";
  int port = 0;
  // A file that is missing or holds no number leaves port at 0, which the next check reports.
  std::ifstream(state) >> port;
  ASSERT_GT(port, 0) << "no port in " << state;

  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string body;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The star bypasses proxies for every host, so a proxy set in the environment cannot take the
  // loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  // The status is read while the handle still exists; after a failed connection it is 0.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  // The result is checked only after both cleanups, so a failing ASSERT leaves no curl state
  // behind.
  ASSERT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "kelvaris windows probe\n");
}

}  // namespace
