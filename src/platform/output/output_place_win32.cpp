// How the result takes the output's place on Windows: ReplaceFileW over it, or written into it
// with the earlier content kept whole meanwhile.

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/files/file_handles_win32.h"
#include "platform/output/output_place.h"
#include "platform/windows_text/windows_text.h"

namespace {

bool is_sharing_refusal(DWORD error_number) {
    return error_number == ERROR_SHARING_VIOLATION || error_number == ERROR_ACCESS_DENIED ||
           error_number == ERROR_LOCK_VIOLATION;
}

}  // namespace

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

namespace {

// The path from the root with the system's own separators: ReplaceFileW looks for the folder by
// its backslashes.
std::wstring full_system_path(const std::wstring& wide) {
    return wide.compare(0, 4, L"\\\\?\\") == 0 ? wide : full_path(wide);
}

std::wstring full_system_path(const std::string& path) {
    return full_system_path(system_path(path));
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
    // Written over what the target held, and cut to its new length only at the end, so that the
    // room it had stays its own throughout.
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(source, start, nullptr, FILE_BEGIN) ||
        !SetFilePointerEx(target, start, nullptr, FILE_BEGIN)) {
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
    return SetEndOfFile(target) && FlushFileBuffers(target) ? 0 : GetLastError();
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

OutputPlacement placement_now(const OutputSpot& spot) {
    // The held folder cannot be renamed: the output's path still leads into it.
    return output_placement(spot.path);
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
