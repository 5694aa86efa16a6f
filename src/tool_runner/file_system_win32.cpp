// The stacker's file operations on Windows: every path through system_path and the wide API.

#include <windows.h>

#include <string>
#include <vector>

#include "tool_runner/file_system.h"
#include "tool_runner/windows_text.h"

namespace {

// Another program may hold a fresh file open for a moment (virus scanners, indexers), and a
// removed file can linger until its last handle closes, keeping its folder non-empty.
constexpr int removal_attempts = 20;
constexpr DWORD removal_pause_ms = 50;

bool is_dot_or_dot_dot(const wchar_t* name) {
    return (name[0] == L'.' && name[1] == L'\0') ||
           (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

// A folder of its own, not a link to one elsewhere.
bool is_real_folder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Calls visit(name, attributes) for every entry of the folder but "." and "..".
template <typename Visit>
void for_each_entry(const std::wstring& folder, Visit visit) {
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if (!is_dot_or_dot_dot(entry.cFileName)) {
            visit(std::wstring(entry.cFileName), entry.dwFileAttributes);
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}

// One pass over the tree, depth first. A link to a folder is removed as a link, never entered.
void remove_tree_once(const std::wstring& folder) {
    for_each_entry(folder, [&folder](const std::wstring& name, DWORD attributes) {
        const std::wstring path = folder + L"\\" + name;
        if (is_real_folder(attributes)) {
            remove_tree_once(path);
        } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            RemoveDirectoryW(path.c_str());
        } else {
            DeleteFileW(path.c_str());
        }
    });
    RemoveDirectoryW(folder.c_str());
}

}  // namespace

DirectoryCreation make_directory(const std::string& path, unsigned long& error_number) {
    if (CreateDirectoryW(system_path(path).c_str(), nullptr)) {
        return DirectoryCreation::made;
    }
    error_number = GetLastError();
    return error_number == ERROR_ALREADY_EXISTS ? DirectoryCreation::name_taken
                                                : DirectoryCreation::failed;
}

void remove_tree(const std::string& path) {
    const std::wstring folder = system_path(path);
    for (int attempt = 0; attempt < removal_attempts; ++attempt) {
        if (attempt > 0) {
            Sleep(removal_pause_ms);
        }
        remove_tree_once(folder);
        if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return;
        }
    }
}

void remove_file(const std::string& path) {
    DeleteFileW(system_path(path).c_str());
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
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open, as wanted.
    HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(file);
    return true;
}

std::optional<std::uint64_t> last_write_stamp(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!GetFileAttributesExW(system_path(path).c_str(), GetFileExInfoStandard, &attributes)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(attributes.ftLastWriteTime.dwHighDateTime) << 32 |
           attributes.ftLastWriteTime.dwLowDateTime;
}

std::vector<std::string> subfolder_names(const std::string& folder) {
    std::vector<std::string> names;
    for_each_entry(system_path(folder), [&names](const std::wstring& name, DWORD attributes) {
        if (is_real_folder(attributes)) {
            names.push_back(to_ansi(name));
        }
    });
    return names;
}

OwnerMarker hold_owner_marker(const std::string& path, const std::string& text) {
    // Shared for reading only: while we hold it, no one can open it to delete it.
    HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return no_owner_marker;
    }
    DWORD wrote = 0;
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) ||
        wrote != text.size()) {
        CloseHandle(file);
        DeleteFileW(system_path(path).c_str());
        return no_owner_marker;
    }
    return reinterpret_cast<OwnerMarker>(file);
}

void release_owner_marker(OwnerMarker marker) {
    if (marker != no_owner_marker) {
        CloseHandle(reinterpret_cast<HANDLE>(marker));
    }
}

bool claim_abandoned_marker(const std::string& path, const std::string& text) {
    // Opened to delete, sharing nothing: this fails while its owner (or another claimer) holds it.
    HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_READ | DELETE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::string content(text.size() + 1, '\0');
    DWORD got = 0;
    FILE_DISPOSITION_INFO disposition{TRUE};
    const bool claimed =
        ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr) &&
        got == text.size() && content.compare(0, text.size(), text) == 0 &&
        SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(file);
    return claimed;
}
