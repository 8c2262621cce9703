// Windows layer: path forms, the text of names, and entries named by a path.
//
// The path forms are computed on the text itself: the standard library's
// Windows paths do not understand the verbatim prefix (a verbatim drive path
// is not "absolute" to it and its normalisation mangles the prefix), so the
// rules are applied here, on UTF-16 strings.
#include "platform/windows/system_calls.hpp"

#include "base/failure.hpp"

#include <algorithm>
#include <cwctype>

namespace kelvaris::update::platform {

using detail::require;

namespace windows {

std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    require(utf8.size() < 0x7fffffff, "local_windows_path");
    const int size = static_cast<int>(utf8.size());
    const int count =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    require(count > 0, "local_windows_path");
    std::wstring out(static_cast<std::size_t>(count), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), count);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int size = static_cast<int>(utf16.size());
    const int count =
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(count > 0 ? count : 0), '\0');
    if (count > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), count, nullptr, nullptr);
    return out;
}

std::vector<std::wstring> wideNames(std::string_view relative) {
    std::vector<std::wstring> out;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string_view name = relative.substr(0, slash);
        if (!name.empty()) out.push_back(wide(name));
        if (slash == std::string_view::npos) break;
        relative.remove_prefix(slash + 1);
    }
    return out;
}

std::wstring nativeText(const fs::path& path) { return nativePath(path).native(); }

}  // namespace windows

namespace {

constexpr std::wstring_view verbatim = L"\\\\?\\";

bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The parts of a path's text: a root name (a drive "C:", or a server root
// that begins with two separators), whether a root separator follows it, and
// the rest.
struct Split {
    std::wstring rootName;
    bool rootDirectory = false;
    std::wstring relative;
};

Split split(std::wstring_view text) {
    Split out;
    std::size_t at = 0;
    if (text.size() >= 2 && text[1] == L':' &&
        ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z'))) {
        at = 2;
    } else if (text.size() >= 3 && separator(text[0]) && separator(text[1]) &&
               !separator(text[2])) {
        at = 2;
        while (at < text.size() && !separator(text[at])) ++at;
    }
    out.rootName = std::wstring(text.substr(0, at));
    if (at < text.size() && separator(text[at])) {
        out.rootDirectory = true;
        while (at < text.size() && separator(text[at])) ++at;
    }
    out.relative = std::wstring(text.substr(at));
    return out;
}

bool driveRooted(std::wstring_view text) {
    return text.size() >= 3 && text[1] == L':' && text[2] == L'\\' && split(text).rootName.size() == 2;
}

// The absolute step: an absolute path (root name and root separator) is
// returned unchanged; any other is joined to the current directory as the
// standard join does (a root separator without a drive takes the current
// directory's drive; another root name than the current directory's is
// returned unchanged). Nothing is resolved.
std::wstring absoluteText(const std::wstring& text) {
    require(!text.empty(), "local_windows_path");
    const Split parts = split(text);
    if (!parts.rootName.empty() && parts.rootDirectory) return text;
    std::wstring current = fs::current_path().native();
    // A process may have been started in a verbatim directory.
    if (current.starts_with(verbatim) && driveRooted(std::wstring_view(current).substr(4)))
        current.erase(0, verbatim.size());
    const Split base = split(current);
    // Drive letters name the same drive in either case.
    const auto sameRoot = [](std::wstring_view a, std::wstring_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
                   return std::towupper(x) == std::towupper(y);
               });
    };
    if (!parts.rootName.empty() && !sameRoot(parts.rootName, base.rootName)) return text;
    if (parts.rootDirectory) return base.rootName + text;
    std::wstring joined = current;
    if (!joined.empty() && !separator(joined.back()) && !parts.relative.empty()) joined += L'\\';
    joined += parts.relative;
    return joined;
}

// Lexical normalisation with the standard rules: "." dropped, a name
// followed by ".." removed with it, ".." directly after the root dropped,
// repeated separators collapsed; a trailing separator stays (also where the
// last element was "." or ".."). Separators become '\'.
std::wstring normalText(const std::wstring& text) {
    const Split parts = split(text);
    std::vector<std::wstring> names;
    bool trailing = false;
    std::size_t at = 0;
    const std::wstring& rest = parts.relative;
    while (at < rest.size()) {
        std::size_t end = at;
        while (end < rest.size() && !separator(rest[end])) ++end;
        const std::wstring name = rest.substr(at, end - at);
        while (end < rest.size() && separator(rest[end])) ++end;
        const bool last = end >= rest.size();
        trailing = last && (end > at + name.size() || name == L"." || name == L"..");
        if (name == L"..") {
            if (!names.empty() && names.back() != L"..")
                names.pop_back();
            else if (!parts.rootDirectory)
                names.push_back(name);
        } else if (name != L"." && !name.empty()) {
            names.push_back(name);
        }
        at = end;
    }
    std::wstring out = parts.rootName;
    for (wchar_t& c : out)
        if (c == L'/') c = L'\\';
    if (parts.rootDirectory) out += L'\\';
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += L'\\';
        out += names[i];
    }
    if (trailing && !names.empty()) out += L'\\';
    return out;
}


}  // namespace

fs::path normalAbsolute(const fs::path& path) {
    std::wstring text = path.native();
    if (text.starts_with(verbatim)) text.erase(0, verbatim.size());
    const std::wstring normal = normalText(absoluteText(text));
    require(driveRooted(normal), "local_windows_path");
    return fs::path(normal);
}

fs::path nativePath(const fs::path& path) {
    std::wstring text = absoluteText(path.native());
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    if (text.starts_with(verbatim)) return fs::path(text);
    require(driveRooted(text), "local_windows_path");
    return fs::path(std::wstring(verbatim) + text);
}

Kind probe(const fs::path& path) {
    const std::wstring native = windows::nativeText(path);
    const DWORD attributes = windows::systemCalls().getFileAttributesW(native.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return windows::kindOf(attributes);
    const windows::Failure why = windows::failure(::GetLastError());
    return why == windows::Failure::Missing || why == windows::Failure::NotDirectory
               ? Kind::Missing
               : Kind::Unknown;
}

}  // namespace kelvaris::update::platform
