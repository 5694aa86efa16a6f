// Windows only: text between the ANSI code page, UTF-8 and UTF-16, and paths for the wide API.

#include "platform/windows_text/windows_text.h"

#include <windows.h>

namespace {

// CreateDirectoryW stops at MAX_PATH less room for an 8.3 file name; other calls at MAX_PATH.
constexpr std::size_t classic_path_limit = MAX_PATH - 12;

bool starts_with(const std::wstring& text, const wchar_t* start) {
    return text.compare(0, std::wstring(start).size(), start) == 0;
}

std::string from_utf16(UINT code_page, const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int bytes =
        WideCharToMultiByte(code_page, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
        WideCharToMultiByte(code_page, 0, text.data(), size, narrow.data(), bytes, nullptr,
                            nullptr);
    }
    return narrow;
}

}  // namespace

std::wstring from_ansi(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0) {
        MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), units);
    }
    return wide;
}

std::string to_utf8(const std::wstring& text) {
    return from_utf16(CP_UTF8, text);
}

std::string to_ansi(const std::wstring& text) {
    return from_utf16(CP_ACP, text);
}

unsigned tools_code_page() {
    // The system locale's own ANSI code page, as a program without a manifest of its own gets it.
    DWORD code_page = 0;
    const int got =
        GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                       reinterpret_cast<LPWSTR>(&code_page), sizeof code_page);
    return got > 0 && code_page != 0 ? code_page : GetACP();
}

bool tools_take_text_exactly(const std::wstring& text) {
    if (text.empty()) {
        return true;
    }
    const UINT code_page = tools_code_page();
    const int size = static_cast<int>(text.size());
    // UTF-8 takes no flags, and holds everything.
    const bool utf8 = code_page == CP_UTF8;
    BOOL replaced = FALSE;
    const int bytes = WideCharToMultiByte(code_page, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, text.data(),
                                          size, nullptr, 0, nullptr, utf8 ? nullptr : &replaced);
    if (bytes <= 0 || replaced) {
        return false;
    }
    std::string narrow(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(code_page, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, text.data(), size,
                        narrow.data(), bytes, nullptr, nullptr);
    // What the tool's runtime makes of those bytes, as it builds its arguments.
    const int units = MultiByteToWideChar(code_page, 0, narrow.data(), bytes, nullptr, 0);
    std::wstring back(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0) {
        MultiByteToWideChar(code_page, 0, narrow.data(), bytes, back.data(), units);
    }
    return back == text;
}

std::string from_tools_text(const std::string& text) {
    const UINT code_page = tools_code_page();
    if (text.empty() || code_page == GetACP()) {
        return text;
    }
    const int size = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0) {
        MultiByteToWideChar(code_page, 0, text.data(), size, wide.data(), units);
    }
    return to_ansi(wide);
}

std::wstring full_path(const std::wstring& path) {
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return path;
    }
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return path;
    }
    full.resize(length);
    return full;
}

std::optional<std::string> ansi_exactly(const std::wstring& text) {
    std::string narrow = to_ansi(text);
    if (from_ansi(narrow) != text) {
        return std::nullopt;
    }
    return narrow;
}

std::wstring system_path(const std::string& path) {
    const std::wstring wide = from_ansi(path);
    if (starts_with(wide, L"\\\\?\\") || starts_with(wide, L"\\\\.\\")) {
        return wide;
    }
    // A short relative path is long all the same in a deep current folder.
    const std::wstring full = full_path(wide);
    if (full.size() < classic_path_limit) {
        return wide;
    }
    if (starts_with(full, L"\\\\")) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}
