#pragma once

// Windows only, for the platform's file operations: entries opened as themselves, never
// through a link, their attributes and owner, and listings of folders.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/held_folders/held_folder.h"

// Another program may hold a fresh file open for a moment (virus scanners, indexers), and a
// removed file can linger until its last handle closes, keeping its folder non-empty.
constexpr int removal_attempts = 20;
constexpr DWORD removal_pause_ms = 50;

bool is_dot_or_dot_dot(const wchar_t* name);

// A folder of its own, not a link to one elsewhere.
bool is_real_folder(DWORD attributes);

bool is_disk_file(HANDLE file);

bool owned_by_running_user(HANDLE file);

DWORD attributes_of(HANDLE file);

// Opens the entry itself, a link or reparse point as what it is, never what it leads to. The
// handle keeps its name from being renamed or removed by others while it is open (no sharing of
// deletion), so that a path through a held folder goes on leading into it.
HANDLE open_entry(const std::wstring& path, DWORD access);

bool delete_through(HANDLE file);

// The file's volume and id, which tell it from every other file.
bool file_identity(HANDLE file, std::uint64_t& volume, std::uint64_t& id);

std::wstring joined(const std::wstring& folder, const std::wstring& name);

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

// The folder of a full path, without its last separator unless it is a root ("C:\\").
std::wstring folder_of(const std::wstring& path);

// The folder a held folder lies in.
std::wstring place_of(const HeldFolder& folder);
