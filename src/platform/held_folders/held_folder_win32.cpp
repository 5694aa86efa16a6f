// Folders of our own on Windows, held by handles that share no deletion.

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/files/file_handles_win32.h"
#include "platform/held_folders/held_folder.h"
#include "platform/windows_text/windows_text.h"

namespace {

// What a held folder's handle may do: list the folder, but not delete it. Sharing no deletion is
// what pins the folder's name and place; a handle that could delete it would also keep every
// other program from listing it by path where the listing shares only reading and writing (as
// Wine's FindFirstFile does), and the fuser passes each of its images through _findfirst,
// dropping those it cannot list. The folder is deleted through a handle opened for that.
constexpr DWORD held_folder_access = FILE_LIST_DIRECTORY;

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

}  // namespace

unsigned long move_out_of_held_folder(const HeldFolder& folder, const std::string& name,
                                      const std::string& new_name) {
    const std::wstring from = joined(system_path(folder.path), from_ansi(name));
    const std::wstring to = joined(place_of(folder), from_ansi(new_name));
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : GetLastError();
}

DirectoryCreation make_own_folder(const std::string& place, const std::string& name,
                                  HeldFolder& held, unsigned long& error_number) {
    const std::wstring path = joined(system_path(place.empty() ? "\\" : place), from_ansi(name));
    if (!CreateDirectoryW(path.c_str(), nullptr)) {
        error_number = GetLastError();
        return error_number == ERROR_ALREADY_EXISTS ? DirectoryCreation::name_taken
                                                    : DirectoryCreation::failed;
    }
    held = HeldFolder{-1, -1, to_ansi(joined(from_ansi(place), from_ansi(name))), name};
    HANDLE folder = open_entry(path, held_folder_access);
    if (folder == INVALID_HANDLE_VALUE) {
        error_number = GetLastError();
        return DirectoryCreation::failed;
    }
    held.folder = reinterpret_cast<long long>(folder);
    // Listed by its path: a listing through the handle would leave its position at the end.
    bool empty = true;
    for_each_entry(path, [&empty](const std::wstring&, DWORD) { empty = false; });
    if (!is_real_folder(attributes_of(folder)) || !owned_by_running_user(folder) || !empty) {
        close_held_folder(held);
        error_number = ERROR_ALREADY_EXISTS;
        return DirectoryCreation::name_taken;
    }
    return DirectoryCreation::made;
}

void for_each_own_folder(const std::string& place,
                         const std::function<bool(const std::string&)>& name_filter,
                         const std::function<void(HeldFolder&)>& visit) {
    std::vector<std::string> names;
    for_each_entry(system_path(place), [&names, &name_filter](const std::wstring& name, DWORD) {
        const std::string narrow = to_ansi(name);
        if (name_filter(narrow)) {
            names.push_back(narrow);
        }
    });
    for (const std::string& name : names) {
        HeldFolder held{-1, -1, to_ansi(joined(from_ansi(place), from_ansi(name))), name};
        HANDLE folder = open_entry(system_path(held.path), held_folder_access);
        if (folder == INVALID_HANDLE_VALUE) {
            continue;
        }
        held.folder = reinterpret_cast<long long>(folder);
        if (is_real_folder(attributes_of(folder)) && owned_by_running_user(folder)) {
            visit(held);
        }
        close_held_folder(held);
    }
}

void close_held_folder(HeldFolder& folder) {
    if (folder.folder != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(folder.folder));
    }
    folder.folder = -1;
}

std::string held_folder_path_for_tools(const HeldFolder& folder) {
    return folder.path;
}

bool tools_reach_held_folder_alone(const HeldFolder&) {
    // The held handle shares no deletion: no folder on the way can be renamed meanwhile.
    return true;
}

std::string folder_path_for_messages(const HeldFolder&, const std::string& text) {
    return text;
}

bool held_folder_contains(const HeldFolder& folder, const std::string& name) {
    const std::wstring path = joined(system_path(folder.path), from_ansi(name));
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
           GetLastError() != ERROR_FILE_NOT_FOUND;
}

unsigned long link_into_held_folder(const HeldFolder& folder, const std::string& file,
                                    const std::string& name) {
    const std::wstring link = joined(system_path(folder.path), from_ansi(name));
    return CreateHardLinkW(link.c_str(), system_path(file).c_str(), nullptr) ? 0 : GetLastError();
}

void write_out_held_folder_files(const HeldFolder&) {}

bool held_folder_holds_only_files(const HeldFolder& folder,
                                  const std::function<bool(const std::string&)>& name_filter) {
    bool only_files = true;
    for_each_entry_of(reinterpret_cast<HANDLE>(folder.folder),
                      [&only_files, &name_filter](const std::wstring& name, DWORD attributes) {
                          only_files = only_files &&
                                       (attributes & (FILE_ATTRIBUTE_DIRECTORY |
                                                      FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                                       name_filter(to_ansi(name));
                      });
    return only_files;
}

bool held_folder_identity(const HeldFolder& folder, std::uint64_t& volume, std::uint64_t& file) {
    return file_identity(reinterpret_cast<HANDLE>(folder.folder), volume, file);
}

bool held_folder_identity_lasts(const HeldFolder&) {
    // NTFS and ReFS keep a file's id for its life.
    return true;
}

long long held_folder_age_seconds(const HeldFolder& folder) {
    BY_HANDLE_FILE_INFORMATION information{};
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(folder.folder), &information)) {
        return 0;
    }
    const auto ticks = [](const FILETIME& time) {
        return static_cast<long long>(static_cast<unsigned long long>(time.dwHighDateTime) << 32 |
                                      time.dwLowDateTime);
    };
    constexpr long long ticks_per_second = 10000000;
    const long long age = (ticks(now) - ticks(information.ftLastWriteTime)) / ticks_per_second;
    return age > 0 ? age : 0;
}

bool held_folder_locks_reach_everyone(const HeldFolder&) {
    // The marker's handle is seen through every view, but a run's process number is checked
    // all the same, as it always was here.
    return false;
}
