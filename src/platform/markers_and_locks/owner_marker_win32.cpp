// Owner markers on Windows, held by a handle that shares no deletion.

#include <windows.h>

#include <string>

#include "platform/files/file_handles_win32.h"
#include "platform/markers_and_locks/owner_marker.h"
#include "platform/windows_text/windows_text.h"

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
