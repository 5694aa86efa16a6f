// Plain questions and small acts on paths on Windows: every path through system_path and the
// wide API.

#include <windows.h>

#include <cwctype>
#include <optional>
#include <string>

#include "platform/files/file_handles_win32.h"
#include "platform/files/path_queries.h"
#include "platform/windows_text/windows_text.h"

namespace {

// The name before its first dot, blanks and dots at its end dropped, in capitals.
std::wstring device_stem(const std::wstring& name) {
    std::wstring stem = name.substr(0, name.find(L'.'));
    while (!stem.empty() && (stem.back() == L' ' || stem.back() == L'.')) {
        stem.pop_back();
    }
    for (wchar_t& c : stem) {
        c = static_cast<wchar_t>(towupper(c));
    }
    return stem;
}

// "NUL", "con.tif", "Aux .jpg", "COM1", ...: Windows opens a device for these in any folder.
bool is_reserved_device_name(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"/\\:");
    const std::wstring stem =
        device_stem(separator == std::wstring::npos ? path : path.substr(separator + 1));
    static const wchar_t* const devices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t* device : devices) {
        if (stem == device) {
            return true;
        }
    }
    // COM1 to COM9 and LPT1 to LPT9, and the superscript digits ¹ ² ³.
    const bool numbered =
        stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0);
    const wchar_t digit = numbered ? stem[3] : L'0';
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' ||
           digit == L'\u00b3';
}

// Opened for its attributes only, sharing everything: a folder opens too.
HANDLE open_for_attributes(const std::wstring& path) {
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

PathStyle system_path_style() {
    return PathStyle::windows;
}

void remove_file(const std::string& path) {
    DeleteFileW(system_path(path).c_str());
}

std::optional<std::uint64_t> free_space(const std::string& path) {
    ULARGE_INTEGER available{};
    std::wstring folder = system_path(path);
    const std::size_t separator = folder.find_last_of(L"\\/");
    folder = separator == std::wstring::npos ? L"." : folder.substr(0, separator + 1);
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(available.QuadPart);
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!GetFileAttributesExW(system_path(path).c_str(), GetFileExInfoStandard, &attributes)) {
        return std::nullopt;
    }
    const auto modified = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(attributes.ftLastWriteTime.dwHighDateTime) << 32 |
        attributes.ftLastWriteTime.dwLowDateTime);
    // Ticks of 100 ns since 1601, counted from 1970 as elsewhere: in nanoseconds from 1601 a time
    // of today would not fit.
    constexpr std::int64_t nanoseconds_per_tick = 100;
    constexpr std::int64_t ticks_from_1601_to_1970 = 116444736000000000;
    return FileStamp{
        static_cast<std::uint64_t>(attributes.nFileSizeHigh) << 32 | attributes.nFileSizeLow,
        (modified - ticks_from_1601_to_1970) * nanoseconds_per_tick};
}

bool path_exists(const std::string& path) {
    return GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool parent_folder_exists(const std::string& path) {
    // "C:name" lies in drive C's current folder, "\\name" in the current drive's root.
    const std::size_t separator = path.find_last_of("/\\:");
    std::string folder = separator == std::string::npos ? "." : path.substr(0, separator + 1);
    if (folder.back() == ':') {
        folder += '.';
    }
    const DWORD attributes = GetFileAttributesW(system_path(folder).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool file_opens_for_reading(const std::string& path) {
    // A device ("NUL", "CON") opens as well; only a file on a disk is an image.
    HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool disk_file = is_disk_file(file);
    CloseHandle(file);
    return disk_file;
}

bool nothing_or_regular_file(const std::string& path) {
    const std::wstring wide = system_path(path);
    if (is_reserved_device_name(wide)) {
        return false;
    }
    HANDLE file = open_for_attributes(wide);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error_number = GetLastError();
        return error_number == ERROR_FILE_NOT_FOUND || error_number == ERROR_PATH_NOT_FOUND;
    }
    const bool disk_file = is_disk_file(file);
    CloseHandle(file);
    return disk_file;
}

bool same_file(const std::string& first, const std::string& second) {
    BY_HANDLE_FILE_INFORMATION identities[2]{};
    const std::string* paths[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        HANDLE file = open_for_attributes(system_path(*paths[i]));
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        const bool known = GetFileInformationByHandle(file, &identities[i]);
        CloseHandle(file);
        if (!known) {
            return false;
        }
    }
    return identities[0].dwVolumeSerialNumber == identities[1].dwVolumeSerialNumber &&
           identities[0].nFileIndexHigh == identities[1].nFileIndexHigh &&
           identities[0].nFileIndexLow == identities[1].nFileIndexLow;
}

std::string read_file_part(const std::string& path, std::uint64_t offset, std::size_t size) {
    HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "";
    }
    std::string part(size, '\0');
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(file, part.data(), static_cast<DWORD>(size), &got, &at)) {
        got = 0;
    }
    CloseHandle(file);
    part.resize(got);
    return part;
}

std::optional<std::uint64_t> file_size(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!GetFileAttributesExW(system_path(path).c_str(), GetFileExInfoStandard, &attributes)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(attributes.nFileSizeHigh) << 32 | attributes.nFileSizeLow;
}

std::string absolute_path(const std::string& path) {
    return to_ansi(full_path(from_ansi(path)));
}

std::string why_tools_cannot_take_path(const std::string& path) {
    const std::wstring wide = from_ansi(path);
    if (!tools_take_text_exactly(wide)) {
        return "the tools take paths in code page " + std::to_string(tools_code_page()) +
               ", which lacks a character of this one";
    }
    if (full_path(wide).size() >= MAX_PATH) {
        return "the tools take paths of fewer than 260 characters";
    }
    return "";
}

bool tools_can_take_path(const std::string& path) {
    return why_tools_cannot_take_path(path).empty();
}

bool tools_reach_path_length(const std::string& path) {
    return full_path(from_ansi(path)).size() < MAX_PATH;
}

std::string short_path_for_tools(const std::string& path) {
    // Only what exists has short names: the rest (a file still to be written) follows them.
    std::wstring existing = full_path(from_ansi(path));
    std::wstring rest;
    while (GetFileAttributesW(system_path(to_ansi(existing)).c_str()) == INVALID_FILE_ATTRIBUTES) {
        const std::size_t separator = existing.find_last_of(L"\\/");
        if (separator == std::wstring::npos || separator + 1 == existing.size()) {
            return "";
        }
        rest = existing.substr(separator) + rest;
        existing.resize(separator);
    }
    // A short name may be longer than its long one ("__~~~N2K" for a two-unit emoji).
    const std::wstring long_form = system_path(to_ansi(existing));
    const DWORD size = GetShortPathNameW(long_form.c_str(), nullptr, 0);
    std::wstring short_form(size, L'\0');
    const DWORD length = GetShortPathNameW(long_form.c_str(), short_form.data(), size);
    if (size == 0 || length == 0 || length >= size) {
        return "";
    }
    short_form.resize(length);
    // The tools know no "\\?\" form.
    const std::wstring unc_prefix = L"\\\\?\\UNC\\";
    const std::wstring long_prefix = L"\\\\?\\";
    if (short_form.compare(0, unc_prefix.size(), unc_prefix) == 0) {
        short_form = L"\\\\" + short_form.substr(unc_prefix.size());
    } else if (short_form.compare(0, long_prefix.size(), long_prefix) == 0) {
        short_form = short_form.substr(long_prefix.size());
    }
    short_form += rest;
    if (short_form.size() >= MAX_PATH || !tools_take_text_exactly(short_form)) {
        return "";
    }
    return to_ansi(short_form);
}

bool program_exists(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(system_path(path + ".exe").c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string temporary_folder() {
    std::wstring folder(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0 || length > folder.size()) {
        return "";
    }
    folder.resize(length);
    // Outside the code page, the folder has no narrow name that leads there.
    return ansi_exactly(folder).value_or("");
}

std::string host_scratch_folder() {
    const DWORD size = GetEnvironmentVariableW(L"FOCUS_STACKER_SCRATCH", nullptr, 0);
    if (size == 0) {
        return "";
    }
    std::wstring folder(size, L'\0');
    folder.resize(GetEnvironmentVariableW(L"FOCUS_STACKER_SCRATCH", folder.data(), size));
    return to_ansi(folder);
}

void remove_own_regular_file(const std::string& path) {
    HANDLE file = open_entry(system_path(path), DELETE);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    const DWORD attributes = attributes_of(file);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        GetFileType(file) == FILE_TYPE_DISK && owned_by_running_user(file)) {
        delete_through(file);
    }
    CloseHandle(file);
}
