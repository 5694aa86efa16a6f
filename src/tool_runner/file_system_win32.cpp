// The stacker's file operations on Windows: every path through system_path and the wide API.

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <functional>
#include <optional>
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

bool is_disk_file(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_sharing_refusal(DWORD error_number) {
    return error_number == ERROR_SHARING_VIOLATION || error_number == ERROR_ACCESS_DENIED ||
           error_number == ERROR_LOCK_VIOLATION;
}

bool is_running_user(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    // The user, or the default owner its new files get (an administrators' group, for some).
    bool ours = false;
    for (const TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
        DWORD size = 0;
        GetTokenInformation(token, kind, nullptr, 0, &size);
        std::vector<unsigned char> information(size);
        if (size == 0 || !GetTokenInformation(token, kind, information.data(), size, &size)) {
            continue;
        }
        const PSID own = kind == TokenUser
                             ? reinterpret_cast<TOKEN_USER*>(information.data())->User.Sid
                             : reinterpret_cast<TOKEN_OWNER*>(information.data())->Owner;
        ours = ours || EqualSid(sid, own);
    }
    CloseHandle(token);
    return ours;
}

bool owned_by_running_user(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const bool ours = owner != nullptr && is_running_user(owner);
    LocalFree(descriptor);
    return ours;
}

DWORD attributes_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileInformationByHandle(file, &information) ? information.dwFileAttributes
                                                          : INVALID_FILE_ATTRIBUTES;
}

// Opens the entry itself, a link or reparse point as what it is, never what it leads to. The
// handle keeps its name from being renamed or removed by others while it is open (no sharing of
// deletion), so that a path through a held folder goes on leading into it.
HANDLE open_entry(const std::wstring& path, DWORD access) {
    return CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool delete_through(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

std::wstring joined(const std::wstring& folder, const std::wstring& name) {
    const bool separated = !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/' ||
                                               folder.back() == L':');
    return separated ? folder + name : folder + L"\\" + name;
}

// Calls visit(name, attributes) for every entry of the held folder but "." and "..", listed
// through its handle (a listing by path would be refused: the handle shares no deletion).
template <typename Visit>
void for_each_entry_of(HANDLE folder, Visit visit) {
    std::vector<LONGLONG> buffer(64 * 1024 / sizeof(LONGLONG));  // aligned as the records need
    const auto size = static_cast<DWORD>(buffer.size() * sizeof(LONGLONG));
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(folder, kind, buffer.data(), size)) {
        kind = FileIdBothDirectoryInfo;
        const auto* record = reinterpret_cast<const unsigned char*>(buffer.data());
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(record);
            const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (!is_dot_or_dot_dot(name.c_str())) {
                visit(name, entry->FileAttributes);
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            record += entry->NextEntryOffset;
        }
    }
}

// One pass over the tree, depth first, leaving the entry of that name (if any) at the top. Each
// entry is opened as itself and removed through its handle, a folder once it is empty and held
// while it is emptied; a reparse point (a link, a junction, a mount) is left as it is. True when
// nothing else is left.
bool remove_tree_once(HANDLE folder, const std::wstring& folder_path,
                      const std::wstring& kept_name = L"") {
    // Listed whole first: removing entries while the system lists them could hide others.
    std::vector<std::wstring> names;
    for_each_entry_of(folder, [&names, &kept_name](const std::wstring& name, DWORD) {
        if (name != kept_name) {
            names.push_back(name);
        }
    });
    bool emptied = true;
    for (const std::wstring& name : names) {
        const std::wstring path = joined(folder_path, name);
        HANDLE entry = open_entry(path, DELETE | FILE_LIST_DIRECTORY);
        if (entry == INVALID_HANDLE_VALUE) {
            entry = open_entry(path, DELETE);
        }
        if (entry == INVALID_HANDLE_VALUE) {
            emptied = false;
            continue;
        }
        const DWORD attributes = attributes_of(entry);
        bool removed = false;
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            removed = (is_real_folder(attributes) ? remove_tree_once(entry, path) : true) &&
                      delete_through(entry);
        }
        CloseHandle(entry);
        emptied = emptied && removed;
    }
    return emptied;
}

}  // namespace

PathStyle system_path_style() {
    return PathStyle::windows;
}

void remove_file(const std::string& path) {
    DeleteFileW(system_path(path).c_str());
}

OutputPlacement output_placement(const std::string& output) {
    const std::wstring path = system_path(output);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return OutputPlacement::create;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return OutputPlacement::refused;
    }
    // Whether a program holds it without sharing its deletion (a viewer, an editor), which would
    // refuse the replacement; and whether we may write it at all.
    HANDLE file =
        CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return OutputPlacement::replace;
    }
    HANDLE writable = CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writable == INVALID_HANDLE_VALUE) {
        // A viewer that shares only reading: not the owner's protection, and it may let go.
        const DWORD error_number = GetLastError();
        return error_number == ERROR_SHARING_VIOLATION || error_number == ERROR_LOCK_VIOLATION
                   ? OutputPlacement::in_use
                   : OutputPlacement::refused;
    }
    CloseHandle(writable);
    return OutputPlacement::write_in_place;
}

// The path from the root with the system's own separators: ReplaceFileW looks for the folder by
// its backslashes.
std::wstring full_system_path(const std::wstring& wide) {
    return wide.compare(0, 4, L"\\\\?\\") == 0 ? wide : full_path(wide);
}

std::wstring full_system_path(const std::string& path) {
    return full_system_path(system_path(path));
}

namespace {

// The file's volume and id, which tell it from every other file.
bool file_identity(HANDLE file, std::uint64_t& volume, std::uint64_t& id) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) {
        return false;
    }
    volume = information.dwVolumeSerialNumber;
    id = static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    return true;
}

unsigned long replace_by_path(const std::wstring& from_path, const std::wstring& to_path) {
    HANDLE result = CreateFileW(from_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (result == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    const bool flushed = FlushFileBuffers(result) != 0;
    const DWORD flush_error = GetLastError();
    CloseHandle(result);
    if (!flushed) {
        return flush_error;
    }
    const bool earlier_exists = GetFileAttributesW(to_path.c_str()) != INVALID_FILE_ATTRIBUTES;
    // A viewer or a virus scanner may hold the earlier result for a moment.
    DWORD error_number = 0;
    for (int attempt = 0; attempt < removal_attempts; ++attempt) {
        if (attempt > 0) {
            Sleep(removal_pause_ms);
        }
        // An earlier output keeps what was set on it (attributes, ACL, streams) through
        // ReplaceFileW; a new one is moved into place.
        const bool replaced =
            earlier_exists
                ? ReplaceFileW(to_path.c_str(), from_path.c_str(), nullptr,
                               REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                : MoveFileExW(from_path.c_str(), to_path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
        if (replaced) {
            return 0;
        }
        error_number = GetLastError();
        if (!is_sharing_refusal(error_number)) {
            break;
        }
    }
    return error_number;
}

// The whole of one open file over the whole of another, flushed.
DWORD copy_whole(HANDLE source, HANDLE target) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(source, start, nullptr, FILE_BEGIN) ||
        !SetFilePointerEx(target, start, nullptr, FILE_BEGIN) || !SetEndOfFile(target)) {
        return GetLastError();
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            return GetLastError();
        }
        if (got == 0) {
            break;
        }
        DWORD wrote = 0;
        if (!WriteFile(target, buffer.data(), got, &wrote, nullptr) || wrote != got) {
            return GetLastError();
        }
    }
    return FlushFileBuffers(target) ? 0 : GetLastError();
}

// The folder of a full path, without its last separator unless it is a root ("C:\\").
std::wstring folder_of(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        return L".";
    }
    const bool root = separator == 0 || path[separator - 1] == L':';
    return path.substr(0, root ? separator + 1 : separator);
}

// Whether the disk that holds the file has room for it to hold bytes.
DWORD room_for(HANDLE file, const std::wstring& folder, std::uint64_t bytes) {
    ULARGE_INTEGER available{};
    LARGE_INTEGER size{};
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr) ||
        !GetFileSizeEx(file, &size)) {
        return 0;  // unknown: the write will tell
    }
    return available.QuadPart + static_cast<std::uint64_t>(size.QuadPart) >= bytes
               ? 0
               : ERROR_DISK_FULL;
}

// The folder a held folder lies in.
std::wstring place_of(const HeldFolder& folder) {
    return folder_of(system_path(folder.path));
}

// The output as the run found it at its start, opened for writing (and reading, where we may)
// without following a reparse point; INVALID_HANDLE_VALUE with the error number set, and
// ERROR_FILE_INVALID where another file stands there now.
HANDLE open_output_found_at_start(const std::wstring& path, std::uint64_t volume,
                                  std::uint64_t file, bool& readable) {
    const auto open_target = [&path](DWORD access) {
        return CreateFileW(path.c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    HANDLE target = open_target(GENERIC_READ | GENERIC_WRITE);
    // One we may write but not read (a drop box) has no earlier content we could keep.
    readable = target != INVALID_HANDLE_VALUE;
    if (!readable && GetLastError() == ERROR_ACCESS_DENIED) {
        target = open_target(GENERIC_WRITE);
    }
    if (target == INVALID_HANDLE_VALUE) {
        return target;
    }
    std::uint64_t found_volume = 0;
    std::uint64_t found_file = 0;
    if (!file_identity(target, found_volume, found_file) || found_volume != volume ||
        found_file != file || (attributes_of(target) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(target);
        SetLastError(ERROR_FILE_INVALID);
        return INVALID_HANDLE_VALUE;
    }
    return target;
}

std::uint64_t size_of(HANDLE file) {
    LARGE_INTEGER size{};
    return GetFileSizeEx(file, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

bool same_content(HANDLE first, HANDLE second) {
    LARGE_INTEGER start{};
    if (size_of(first) != size_of(second) || !SetFilePointerEx(first, start, nullptr, FILE_BEGIN) ||
        !SetFilePointerEx(second, start, nullptr, FILE_BEGIN)) {
        return false;
    }
    std::vector<char> first_part(1 << 16);
    std::vector<char> second_part(1 << 16);
    for (;;) {
        DWORD first_got = 0;
        DWORD second_got = 0;
        if (!ReadFile(first, first_part.data(), static_cast<DWORD>(first_part.size()), &first_got,
                      nullptr) ||
            !ReadFile(second, second_part.data(), static_cast<DWORD>(second_part.size()),
                      &second_got, nullptr) ||
            first_got != second_got) {
            return false;
        }
        if (first_got == 0) {
            return true;
        }
        if (std::memcmp(first_part.data(), second_part.data(), first_got) != 0) {
            return false;
        }
    }
}

std::wstring in_held_folder(const HeldFolder& folder, const std::string& name) {
    return full_system_path(joined(system_path(folder.path), from_ansi(name)));
}

// The earlier content of the output, copied whole and flushed into the held folder under the
// name that says so; 0 or the system's error number, with no copy of that name left on failure.
DWORD copy_earlier_content(HANDLE target, const HeldFolder& folder) {
    const std::wstring draft = in_held_folder(folder, std::string(earlier_output_copy) + ".draft");
    HANDLE copy = CreateFileW(draft.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (copy == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    DWORD error_number = copy_whole(target, copy);
    CloseHandle(copy);
    if (error_number == 0 &&
        !MoveFileExW(draft.c_str(), in_held_folder(folder, earlier_output_copy).c_str(),
                     MOVEFILE_WRITE_THROUGH)) {
        error_number = GetLastError();
    }
    if (error_number != 0) {
        DeleteFileW(draft.c_str());
    }
    return error_number;
}

// The copy back into the output after a failed write; where it cannot go back, it is moved
// beside the held folder (or, failing that, stays in it) and earlier_kept_as names it.
void put_earlier_content_back(HANDLE target, const HeldFolder& folder,
                              const std::string& output_name, std::string& earlier_kept_as) {
    const std::wstring copy_path = in_held_folder(folder, earlier_output_copy);
    HANDLE copy = CreateFileW(copy_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const bool back = copy != INVALID_HANDLE_VALUE && copy_whole(copy, target) == 0;
    if (copy != INVALID_HANDLE_VALUE) {
        CloseHandle(copy);
    }
    if (back) {
        DeleteFileW(copy_path.c_str());
        return;
    }
    const std::wstring kept_path = full_system_path(
        joined(place_of(folder), from_ansi(kept_earlier_output_name(folder.name, output_name))));
    earlier_kept_as = MoveFileExW(copy_path.c_str(), kept_path.c_str(), MOVEFILE_WRITE_THROUGH)
                          ? to_ansi(kept_path)
                          : to_ansi(copy_path);
}

// Into the very file the run found at its start, only once the disk has room for it, and with
// the earlier content copied whole into the held folder first, so that whatever happens while it
// is written (a failure, a kill, a power cut) leaves one of the two whole.
unsigned long write_in_place_by_path(const std::wstring& from_path, const OutputSpot& output,
                                     const HeldFolder& folder, std::string& earlier_kept_as) {
    // Written to, so that it can be flushed: a later run that finds the copy tells by the
    // result whether the output holds it whole.
    HANDLE source = CreateFileW(from_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (source == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    const std::wstring target_path = full_system_path(output.path);
    bool readable = false;
    HANDLE target = open_output_found_at_start(target_path, output.volume, output.file, readable);
    if (target == INVALID_HANDLE_VALUE) {
        const DWORD error_number = GetLastError();
        CloseHandle(source);
        return error_number;
    }
    DWORD error_number = FlushFileBuffers(source) ? 0 : GetLastError();
    if (error_number == 0) {
        error_number = room_for(target, folder_of(target_path), size_of(source));
    }
    if (error_number == 0 && readable) {
        error_number = copy_earlier_content(target, folder);
        if (error_number == 0) {
            error_number = copy_whole(source, target);
            if (error_number != 0) {
                put_earlier_content_back(target, folder, output.name, earlier_kept_as);
            } else {
                DeleteFileW(in_held_folder(folder, earlier_output_copy).c_str());
            }
        }
    } else if (error_number == 0) {
        error_number = copy_whole(source, target);
    }
    CloseHandle(target);
    CloseHandle(source);
    return error_number;
}

}  // namespace

OutputSpot hold_output_spot(const std::string& output) {
    OutputSpot spot;
    spot.path = output;
    const std::size_t separator = output.find_last_of("/\\:");
    spot.name = separator == std::string::npos ? output : output.substr(separator + 1);
    // The output's folder, held without sharing its deletion, cannot be renamed or removed until
    // the run lets it go (nor, on Windows itself, any folder above it): the result's path leads
    // into the folder the user named. One we may not list is not held, as before.
    const std::wstring folder = folder_of(full_system_path(output));
    HANDLE held = open_entry(folder, FILE_LIST_DIRECTORY);
    if (held != INVALID_HANDLE_VALUE && is_real_folder(attributes_of(held))) {
        spot.folder = reinterpret_cast<long long>(held);
    } else if (held != INVALID_HANDLE_VALUE) {
        CloseHandle(held);
    }
    spot.placement = output_placement(output);
    if (spot.placement == OutputPlacement::write_in_place) {
        HANDLE file = CreateFileW(system_path(output).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE || !file_identity(file, spot.volume, spot.file)) {
            spot.placement = OutputPlacement::refused;
        }
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
    }
    return spot;
}

void release_output_spot(OutputSpot& spot) {
    if (spot.folder != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(spot.folder));
    }
    spot.folder = -1;
}

unsigned long put_result_in_place(const HeldFolder& folder, const std::string& name,
                                  const OutputSpot& output, std::string& earlier_kept_as) {
    // The held folder cannot be renamed or removed meanwhile: its path leads to it.
    const std::wstring from_path = full_system_path(folder.path + "\\" + name);
    if (output.placement == OutputPlacement::write_in_place) {
        return write_in_place_by_path(from_path, output, folder, earlier_kept_as);
    }
    return replace_by_path(from_path, full_system_path(output.path));
}

InPlaceWrite finish_interrupted_in_place_write(const HeldFolder& folder,
                                               const std::string& result_name,
                                               const std::string& output, std::uint64_t volume,
                                               std::uint64_t file) {
    HANDLE copy =
        CreateFileW(in_held_folder(folder, earlier_output_copy).c_str(), GENERIC_READ,
                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (copy == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? InPlaceWrite::not_under_way
                                                      : InPlaceWrite::earlier_not_put_back;
    }
    InPlaceWrite outcome = InPlaceWrite::earlier_not_put_back;
    const std::wstring target_path = full_system_path(output);
    bool readable = false;
    HANDLE target = open_output_found_at_start(target_path, volume, file, readable);
    if (target != INVALID_HANDLE_VALUE) {
        HANDLE result =
            CreateFileW(in_held_folder(folder, result_name).c_str(), GENERIC_READ, FILE_SHARE_READ,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (result != INVALID_HANDLE_VALUE && readable && same_content(result, target)) {
            outcome = InPlaceWrite::result_in_place;
        } else if (room_for(target, folder_of(target_path), size_of(copy)) == 0 &&
                   copy_whole(copy, target) == 0) {
            outcome = InPlaceWrite::earlier_put_back;
        }
        if (result != INVALID_HANDLE_VALUE) {
            CloseHandle(result);
        }
        CloseHandle(target);
    }
    CloseHandle(copy);
    return outcome;
}

unsigned long move_out_of_held_folder(const HeldFolder& folder, const std::string& name,
                                      const std::string& new_name) {
    const std::wstring from = joined(system_path(folder.path), from_ansi(name));
    const std::wstring to = joined(place_of(folder), from_ansi(new_name));
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : GetLastError();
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

bool tools_can_take_path(const std::string& path) {
    return full_path(from_ansi(path)).size() < MAX_PATH;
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

DirectoryCreation make_own_folder(const std::string& place, const std::string& name,
                                  HeldFolder& held, unsigned long& error_number) {
    const std::wstring path = joined(system_path(place.empty() ? "\\" : place), from_ansi(name));
    if (!CreateDirectoryW(path.c_str(), nullptr)) {
        error_number = GetLastError();
        return error_number == ERROR_ALREADY_EXISTS ? DirectoryCreation::name_taken
                                                    : DirectoryCreation::failed;
    }
    held = HeldFolder{-1, -1, to_ansi(joined(from_ansi(place), from_ansi(name))), name};
    HANDLE folder = open_entry(path, DELETE | FILE_LIST_DIRECTORY);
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
        HANDLE folder = open_entry(system_path(held.path), DELETE | FILE_LIST_DIRECTORY);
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

std::string folder_path_for_messages(const HeldFolder&, const std::string& text) {
    return text;
}

bool held_folder_contains(const HeldFolder& folder, const std::string& name) {
    const std::wstring path = joined(system_path(folder.path), from_ansi(name));
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
           GetLastError() != ERROR_FILE_NOT_FOUND;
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

OwnerMarker hold_owner_marker(const HeldFolder& folder, const std::string& name,
                              const std::string& text) {
    // Shared for reading only: while we hold it, no one can open it to delete it.
    const std::wstring path = joined(system_path(folder.path), from_ansi(name));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return no_owner_marker;
    }
    // Flushed, so that a power cut leaves it with what the run writes after it (a later run
    // learns from it what to put back).
    DWORD wrote = 0;
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) ||
        wrote != text.size() || !FlushFileBuffers(file)) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
        CloseHandle(file);
        return no_owner_marker;
    }
    return reinterpret_cast<OwnerMarker>(file);
}

OwnerMarker claim_abandoned_marker(const HeldFolder& folder, const std::string& marker_name,
                                   std::string& text) {
    // Opened to delete, sharing nothing: this fails while its owner (or another claimer) holds it.
    // Opened for writing too where it may be, as a file server grants such a claim most surely.
    const std::wstring wide_path = joined(system_path(folder.path), from_ansi(marker_name));
    const auto open_marker = [&wide_path](DWORD access) {
        return CreateFileW(wide_path.c_str(), access | DELETE | READ_CONTROL, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    HANDLE file = open_marker(GENERIC_READ | GENERIC_WRITE);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        file = open_marker(GENERIC_READ);
    }
    if (file == INVALID_HANDLE_VALUE) {
        return no_owner_marker;
    }
    std::string content(4096, '\0');
    DWORD got = 0;
    if (!is_disk_file(file) || (attributes_of(file) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        !owned_by_running_user(file) ||
        !ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr)) {
        CloseHandle(file);
        return no_owner_marker;
    }
    text = content.substr(0, got);
    return reinterpret_cast<OwnerMarker>(file);
}

void release_owner_marker(OwnerMarker marker) {
    if (marker != no_owner_marker) {
        CloseHandle(reinterpret_cast<HANDLE>(marker));
    }
}

void remove_held_folder(HeldFolder& folder, const std::string& marker_name, OwnerMarker marker) {
    const std::wstring wide_folder = system_path(folder.path);
    const std::wstring wide_marker = from_ansi(marker_name);
    for (int attempt = 0; attempt < removal_attempts; ++attempt) {
        if (attempt > 0) {
            Sleep(removal_pause_ms);
        }
        if (!remove_tree_once(reinterpret_cast<HANDLE>(folder.folder), wide_folder, wide_marker)) {
            continue;
        }
        // Everything else is gone: the marker goes as it is closed, then the folder as its
        // handle is.
        if (marker != no_owner_marker) {
            delete_through(reinterpret_cast<HANDLE>(marker));
            release_owner_marker(marker);
        }
        marker = no_owner_marker;
        for (int removal = attempt; removal < removal_attempts; ++removal) {
            if (delete_through(reinterpret_cast<HANDLE>(folder.folder))) {
                break;
            }
            Sleep(removal_pause_ms);
        }
        close_held_folder(folder);
        return;
    }
    // What is left keeps its marker, for a later run to finish.
    release_owner_marker(marker);
    close_held_folder(folder);
}

namespace {

// How long a run waits for another to let the locked file go: each holds it for a moment only.
constexpr ULONGLONG longest_lock_wait_ms = 10000;

// The file at the path, opened and locked, unless another run removed it (emptied) between our
// open and our lock: then it is opened anew. Only a regular file of ours with one name.
HANDLE open_locked_file(const std::wstring& path, const std::function<bool()>& give_up) {
    const ULONGLONG deadline = GetTickCount64() + longest_lock_wait_ms;
    for (int attempt = 0; attempt < 100; ++attempt) {
        HANDLE file =
            CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            // A file being removed refuses new opens until its last handle closes.
            if (GetLastError() == ERROR_ACCESS_DENIED && attempt + 1 < 100) {
                Sleep(10);
                continue;
            }
            return INVALID_HANDLE_VALUE;
        }
        BY_HANDLE_FILE_INFORMATION information{};
        bool locked = is_disk_file(file) &&
                      (attributes_of(file) & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                      GetFileInformationByHandle(file, &information) &&
                      information.nNumberOfLinks == 1 && owned_by_running_user(file);
        for (;;) {
            OVERLAPPED whole{};
            if (!locked || LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                      MAXDWORD, MAXDWORD, &whole)) {
                break;
            }
            locked =
                GetLastError() == ERROR_LOCK_VIOLATION && !give_up() && GetTickCount64() < deadline;
            Sleep(10);
        }
        if (!locked) {
            CloseHandle(file);
            return INVALID_HANDLE_VALUE;
        }
        FILE_STANDARD_INFO standard{};
        if (GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
            !standard.DeletePending) {
            return file;
        }
        CloseHandle(file);
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

bool change_locked_file(const std::string& path,
                        const std::function<std::string(const std::string&)>& change,
                        const std::function<bool()>& give_up) {
    HANDLE file = open_locked_file(system_path(path), give_up);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::string text;
    char part[4096];
    DWORD got = 0;
    while (text.size() <= largest_locked_file && ReadFile(file, part, sizeof part, &got, nullptr) &&
           got > 0) {
        text.append(part, got);
    }
    const bool cut = text.size() > largest_locked_file;
    text.resize(std::min(text.size(), largest_locked_file));
    const std::string new_text = change(text);
    DWORD wrote = 0;
    LARGE_INTEGER start{};
    // Removed while still locked: whoever waits for the lock sees it pending and opens a new one.
    const bool changed =
        new_text.empty()
            ? delete_through(file)
            : (new_text == text && !cut) ||
                  (SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && SetEndOfFile(file) &&
                   WriteFile(file, new_text.data(), static_cast<DWORD>(new_text.size()), &wrote,
                             nullptr) &&
                   wrote == new_text.size());
    CloseHandle(file);  // lets the lock go
    return changed;
}

std::string private_runtime_folder() {
    return "";
}

std::string user_tag() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return "";
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> information(size);
    std::string tag;
    LPWSTR text = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, information.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(information.data())->User.Sid,
                               &text)) {
        tag = to_ansi(text);
        LocalFree(text);
    }
    CloseHandle(token);
    return tag;
}
