// Removing a held folder and everything in it, through handles, on Windows.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/files/file_handles_win32.h"
#include "platform/held_folders/held_folder_removal.h"
#include "platform/windows_text/windows_text.h"

namespace {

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

// Deletes the emptied folder that the hold kept at its place: the hold cannot (it may only list
// the folder), so it is let go, and the folder is deleted through a handle of its own, only
// while the folder at that path is still the one held.
void delete_emptied_folder(HeldFolder& folder, int attempts_left) {
    std::uint64_t volume = 0;
    std::uint64_t id = 0;
    const bool known = file_identity(reinterpret_cast<HANDLE>(folder.folder), volume, id);
    close_held_folder(folder);
    const std::wstring path = system_path(folder.path);
    for (int attempt = 0; known && attempt < attempts_left; ++attempt) {
        if (attempt > 0) {
            Sleep(removal_pause_ms);
        }
        HANDLE doomed = open_entry(path, DELETE);
        if (doomed == INVALID_HANDLE_VALUE) {
            continue;
        }
        std::uint64_t doomed_volume = 0;
        std::uint64_t doomed_id = 0;
        const bool same = file_identity(doomed, doomed_volume, doomed_id) &&
                          doomed_volume == volume && doomed_id == id;
        const bool deleted = same && delete_through(doomed);
        CloseHandle(doomed);
        if (deleted || !same) {
            return;
        }
    }
}

}  // namespace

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
        // Everything else is gone: the marker goes as it is closed, then the folder.
        if (marker != no_owner_marker) {
            delete_through(reinterpret_cast<HANDLE>(marker));
            release_owner_marker(marker);
        }
        delete_emptied_folder(folder, removal_attempts - attempt);
        return;
    }
    // What is left keeps its marker, for a later run to finish.
    release_owner_marker(marker);
    close_held_folder(folder);
}
