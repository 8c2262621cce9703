// Started by the probe's launch test: a console program with the wide-character
// entry point (linked with -municode) that looks up the local application-data
// folder as the bootstrap does. Exit code 7 when its argument arrived intact and
// the lookup worked, 1 otherwise.
#include <windows.h>
#include <shlobj.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 || std::wcscmp(argv[1], L"\u00fcnic\u00f6de \u4e16\u754c") != 0) return 1;
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  const bool ok = SUCCEEDED(result) && folder && folder[0] != L'\0' && folder[1] == L':';
  CoTaskMemFree(folder);
  return ok ? 7 : 1;
}
