// Removing a held folder and everything in it, through descriptors, on POSIX systems (Linux).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/files/folder_entries_posix.h"
#include "platform/held_folders/held_folder_removal.h"

namespace {

std::uint64_t mount_of(int folder) {
    return mount_of_entry(folder, "");
}

// One folder of the tree being removed: what it is, the names it held when it was entered, how
// far through them the removal is, and whether all of them went.
struct TreeLevel {
    struct stat identity;
    std::vector<std::string> names;
    std::size_t next = 0;
    bool emptied = true;
};

// Removes everything in the folder but the entry of that name, depth first, each entry through
// the descriptor of the folder it is in: a link is removed as a link, a folder only once it is
// opened as one, and one of another file system or mount (a mount point) is left as it is. Holds
// one folder open at a time and climbs back through "..", checked to be the folder it came from,
// so that no depth runs out of descriptors or stack. True when nothing else is left.
bool remove_contents(int top, const std::string& kept_name) {
    struct stat top_status {};
    if (fstat(top, &top_status) != 0) {
        return false;
    }
    const std::uint64_t top_mount = mount_of(top);
    std::vector<std::string> names = entry_names_at(top);
    names.erase(std::remove(names.begin(), names.end(), kept_name), names.end());
    std::vector<TreeLevel> levels;
    levels.push_back(TreeLevel{top_status, std::move(names)});
    int current = top;
    for (;;) {
        TreeLevel& level = levels.back();
        if (level.next < level.names.size()) {
            const std::string& name = level.names[level.next++];
            if (unlinkat(current, name.c_str(), 0) == 0 || errno == ENOENT) {
                continue;
            }
            // Folders refuse unlink (EISDIR, or EPERM on some systems): entered, then removed.
            const int subfolder = open_subfolder(current, name);
            struct stat opened {};
            struct stat named {};
            const bool enter = subfolder >= 0 && fstat(subfolder, &opened) == 0 &&
                               S_ISDIR(opened.st_mode) && opened.st_dev == top_status.st_dev &&
                               mount_of(subfolder) == top_mount &&
                               entry_status(current, name, named) && same_identity(opened, named);
            if (!enter) {
                if (subfolder >= 0) {
                    close(subfolder);
                }
                level.emptied = false;
                continue;
            }
            if (current != top) {
                close(current);
            }
            current = subfolder;
            levels.push_back(TreeLevel{opened, entry_names_at(subfolder)});
            continue;
        }
        if (levels.size() == 1) {
            return level.emptied;
        }
        const TreeLevel finished = std::move(level);
        levels.pop_back();
        const int parent =
            levels.size() == 1
                ? top
                : openat(current, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(current);
        struct stat parent_status {};
        if (parent < 0 || fstat(parent, &parent_status) != 0 ||
            !same_identity(parent_status, levels.back().identity)) {
            // Moved meanwhile: what is left stays.
            if (parent >= 0 && parent != top) {
                close(parent);
            }
            return false;
        }
        current = parent;
        TreeLevel& up = levels.back();
        const std::string& name = up.names[up.next - 1];
        struct stat named {};
        up.emptied = up.emptied && finished.emptied && entry_status(current, name, named) &&
                     same_identity(named, finished.identity) &&
                     unlinkat(current, name.c_str(), AT_REMOVEDIR) == 0;
    }
}

// Where a file removed while open stays as a hidden file until it is closed (FUSE mounts such
// as sshfs: ".fuse_hidden..."; NFS: ".nfs..."), the held marker keeps its folder until then, and
// the file system removes it a moment after.
void remove_folder_once_files_are_closed(const HeldFolder& held) {
    constexpr int attempts = 50;
    constexpr useconds_t pause_us = 20000;
    const int place = static_cast<int>(held.place);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (unlinkat(place, held.name.c_str(), AT_REMOVEDIR) == 0 ||
            (errno != ENOTEMPTY && errno != EEXIST)) {
            return;
        }
        for (const std::string& name : entry_names_at(static_cast<int>(held.folder))) {
            if (name.rfind(".fuse_hidden", 0) != 0 && name.rfind(".nfs", 0) != 0) {
                return;
            }
        }
        usleep(pause_us);
    }
}

// Whether the held folder's name in its place still leads to it.
bool still_named(const HeldFolder& held) {
    struct stat opened {};
    struct stat named {};
    return fstat(static_cast<int>(held.folder), &opened) == 0 &&
           entry_status(static_cast<int>(held.place), held.name, named) &&
           same_identity(opened, named);
}

}  // namespace

void remove_held_folder(HeldFolder& folder, const std::string& marker_name, OwnerMarker marker) {
    // Open files do not stop a removal on a local disk, so there is nothing to wait for.
    const int at = static_cast<int>(folder.folder);
    const bool emptied = remove_contents(at, marker_name);
    // Removed while still held, so that no other run can take it meanwhile.
    const bool marker_gone =
        emptied && (unlinkat(at, marker_name.c_str(), 0) == 0 || errno == ENOENT);
    // Only the folder we emptied, should its name have been given to another meanwhile.
    const bool folder_removed =
        marker_gone && still_named(folder) &&
        unlinkat(static_cast<int>(folder.place), folder.name.c_str(), AT_REMOVEDIR) == 0;
    release_owner_marker(marker);
    if (marker_gone && !folder_removed && still_named(folder)) {
        remove_folder_once_files_are_closed(folder);
    }
    close_held_folder(folder);
}
