// The stacker's file operations on POSIX systems (Linux).

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "tool_runner/file_system.h"

namespace {

bool is_dot_or_dot_dot(const char* name) {
    return (name[0] == '.' && name[1] == '\0') ||
           (name[0] == '.' && name[1] == '.' && name[2] == '\0');
}

// The folder a path names its last part in: "." for a bare name, "/" for a name at the root.
std::string folder_part(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string> entry_names_at(int folder) {
    std::vector<std::string> names;
    // A descriptor of its own: a duplicate would share (and leave at the end) the read position.
    const int listed = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) {
        return names;
    }
    DIR* listing = fdopendir(listed);
    if (listing == nullptr) {
        close(listed);
        return names;
    }
    while (const dirent* entry = readdir(listing)) {
        if (!is_dot_or_dot_dot(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(listing);
    return names;
}

bool same_identity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The entry of that name in the folder, as it is now (a link as the link).
bool entry_status(int folder, const std::string& name, struct stat& status) {
    return fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Opens a real folder inside the folder; never through a link.
int open_subfolder(int folder, const std::string& name) {
    return openat(folder, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// The mount an entry lies on (0 where the system does not tell): a bind mount of the same file
// system shares its device. The entry itself where it is a link.
std::uint64_t mount_of_entry(int folder, const char* name) {
#ifdef STATX_MNT_ID
    struct statx status {};
    const int flags = *name == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    if (statx(folder, name, flags, STATX_MNT_ID, &status) == 0 &&
        (status.stx_mask & STATX_MNT_ID) != 0) {
        return status.stx_mnt_id;
    }
#else
    (void)folder;
    (void)name;
#endif
    return 0;
}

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

PathStyle system_path_style() {
    return PathStyle::posix;
}

void remove_file(const std::string& path) {
    unlink(path.c_str());
}

namespace {

// A folder by its path, held for what is done in it; an empty path is the root ("/x.tif").
int open_folder(const std::string& path) {
    return open(path.empty() ? "/" : path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
}

// Whether the file is append-only or immutable (chattr +a, +i): neither written over nor
// replaced, even by root.
bool append_only_or_immutable(int folder, const std::string& name) {
    const int file = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    int flags = 0;
    const bool known = ioctl(file, FS_IOC_GETFLAGS, &flags) == 0;
    close(file);
    return known && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

OutputPlacement placement_at(int folder, const std::string& name, struct stat& file) {
    if (fstatat(folder, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
        return OutputPlacement::create;
    }
    struct stat place {};
    if (fstat(folder, &place) != 0) {
        return OutputPlacement::refused;
    }
    // In a sticky folder only the owners of a file and of the folder may replace it.
    const uid_t user = geteuid();
    const bool sticky_keeps_it =
        (place.st_mode & S_ISVTX) != 0 && user != 0 && file.st_uid != user && place.st_uid != user;
    // A link is replaced itself, as a rename replaces it; the file it leads to is left as it was.
    // Another user's link in a sticky folder is neither replaced nor followed.
    if (S_ISLNK(file.st_mode)) {
        return sticky_keeps_it ? OutputPlacement::refused : OutputPlacement::replace;
    }
    // Write protection is the owner's wish, which even root's run keeps.
    if ((file.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0 ||
        append_only_or_immutable(folder, name)) {
        return OutputPlacement::refused;
    }
    // A file mounted on its own, from another file system or from this one (a bind mount).
    const bool mounted_on_its_own =
        file.st_dev != place.st_dev ||
        mount_of_entry(folder, name.c_str()) != mount_of_entry(folder, "");
    if (faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0 || sticky_keeps_it ||
        mounted_on_its_own) {
        return OutputPlacement::write_in_place;
    }
    return OutputPlacement::replace;
}

// The earlier output's extended attributes (a catalogue's ratings and tags, its ACL as
// system.posix_acl_access) onto the result; those we may not set (security labels, another
// user's) are left.
void copy_extended_attributes(int from, int to) {
    const ssize_t size = flistxattr(from, nullptr, 0);
    if (size <= 0) {
        return;
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t listed = flistxattr(from, names.data(), names.size());
    for (std::size_t start = 0; listed > 0 && start < static_cast<std::size_t>(listed);) {
        const std::string name = names.c_str() + start;
        start += name.size() + 1;
        const ssize_t value_size = fgetxattr(from, name.c_str(), nullptr, 0);
        if (value_size < 0) {
            continue;
        }
        std::string value(static_cast<std::size_t>(value_size), '\0');
        const ssize_t got = fgetxattr(from, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0);
        }
    }
}

// What the earlier output's owner set on it, onto the result: its owner and group first (a
// change of owner clears the set-id bits that the mode restores), its mode, its attributes.
void take_what_was_set_on(const OutputSpot& output, int result) {
    struct stat earlier {};
    if (fstatat(static_cast<int>(output.folder), output.name.c_str(), &earlier,
                AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(earlier.st_mode)) {
        return;
    }
    if (fchown(result, earlier.st_uid, earlier.st_gid) != 0) {
        (void)!fchown(result, static_cast<uid_t>(-1), earlier.st_gid);
    }
    const int file = openat(static_cast<int>(output.folder), output.name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    const bool earlier_opened =
        file >= 0 && fstat(file, &opened) == 0 && same_identity(opened, earlier);
    // The result was made with what its folder hands down (a default ACL): an earlier output
    // without an ACL of its own stays without one, so that nothing is granted that was not.
    constexpr const char* access_acl = "system.posix_acl_access";
    if (earlier_opened && fgetxattr(file, access_acl, nullptr, 0) < 0 && errno == ENODATA) {
        fremovexattr(result, access_acl);
    }
    fchmod(result, earlier.st_mode & 07777);
    if (earlier_opened) {
        copy_extended_attributes(file, result);
    }
    if (file >= 0) {
        close(file);
    }
}

// Some file systems cannot flush a folder (EINVAL): their renames are as durable as they get.
unsigned long flush_folder(int folder) {
    return fsync(folder) == 0 || errno == EINVAL ? 0 : static_cast<unsigned long>(errno);
}

unsigned long copy_into(int source, int target) {
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        const ssize_t got = read(source, buffer.data(), buffer.size());
        if (got <= 0) {
            return got < 0 ? static_cast<unsigned long>(errno) : 0;
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t wrote =
                write(target, buffer.data() + written, static_cast<std::size_t>(got - written));
            if (wrote < 0) {
                return static_cast<unsigned long>(errno);
            }
            written += wrote;
        }
    }
}

// The whole of one file over the whole of another, flushed.
unsigned long copy_whole(int source, int target) {
    if (lseek(source, 0, SEEK_SET) != 0 || lseek(target, 0, SEEK_SET) != 0 ||
        ftruncate(target, 0) != 0) {
        return static_cast<unsigned long>(errno);
    }
    const unsigned long error_number = copy_into(source, target);
    if (error_number != 0) {
        return error_number;
    }
    return fsync(target) == 0 ? 0 : static_cast<unsigned long>(errno);
}

// Room for bytes in the file, taken before it is cut (where the file system cannot reserve it,
// told by its free space): a full disk found then leaves the file whole.
unsigned long reserve_room(int file, std::uint64_t bytes) {
    if (bytes == 0 || fallocate(file, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) {
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        return static_cast<unsigned long>(errno);
    }
    struct statvfs system {};
    struct stat status {};
    if (fstatvfs(file, &system) != 0 || fstat(file, &status) != 0) {
        return 0;  // unknown: the write will tell
    }
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(system.f_bavail) * system.f_frsize;
    return free_bytes + static_cast<std::uint64_t>(status.st_size) >= bytes ? 0 : ENOSPC;
}

// The output as the run found it at its start, opened for writing (and reading, where we may)
// without following a link: -1 with errno set, ESTALE where another file stands there now.
int open_output_found_at_start(int folder, const std::string& name, std::uint64_t volume,
                               std::uint64_t file, bool& readable) {
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int target = openat(folder, name.c_str(), O_RDWR | flags);
    // One we may write but not read (a drop box) has no earlier content we could keep.
    readable = target >= 0;
    if (!readable && errno == EACCES) {
        target = openat(folder, name.c_str(), O_WRONLY | flags);
    }
    if (target < 0) {
        return -1;
    }
    struct stat opened {};
    if (fstat(target, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        static_cast<std::uint64_t>(opened.st_dev) != volume ||
        static_cast<std::uint64_t>(opened.st_ino) != file) {
        close(target);
        errno = ESTALE;
        return -1;
    }
    return target;
}

std::uint64_t size_of(int file) {
    struct stat status {};
    return fstat(file, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

bool same_content(int first, int second) {
    if (size_of(first) != size_of(second)) {
        return false;
    }
    std::array<char, 1 << 16> first_part{};
    std::array<char, 1 << 16> second_part{};
    for (off_t offset = 0;; offset += static_cast<off_t>(first_part.size())) {
        const ssize_t got = pread(first, first_part.data(), first_part.size(), offset);
        if (got < 0 || pread(second, second_part.data(), second_part.size(), offset) != got) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (std::memcmp(first_part.data(), second_part.data(), static_cast<std::size_t>(got)) !=
            0) {
            return false;
        }
    }
}

// The earlier content of the output, copied whole and flushed into the held folder under the
// name that says so; 0 or the system's error number, with no copy of that name left on failure.
unsigned long copy_earlier_content(int target, int folder) {
    const std::string draft = std::string(earlier_output_copy) + ".draft";
    const int copy = openat(folder, draft.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (copy < 0) {
        return static_cast<unsigned long>(errno);
    }
    unsigned long error_number = copy_whole(target, copy);
    close(copy);
    if (error_number == 0 && renameat(folder, draft.c_str(), folder, earlier_output_copy) != 0) {
        error_number = static_cast<unsigned long>(errno);
    }
    if (error_number != 0) {
        unlinkat(folder, draft.c_str(), 0);
        return error_number;
    }
    error_number = flush_folder(folder);
    if (error_number != 0) {
        unlinkat(folder, earlier_output_copy, 0);
    }
    return error_number;
}

// The copy back into the output after a failed write; where it cannot go back, it is moved
// beside the held folder (or, failing that, stays in it) and earlier_kept_as names it.
void put_earlier_content_back(int target, const HeldFolder& folder, const std::string& output_name,
                              std::string& earlier_kept_as) {
    const int held = static_cast<int>(folder.folder);
    const int copy = openat(held, earlier_output_copy, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool back = copy >= 0 && copy_whole(copy, target) == 0;
    if (copy >= 0) {
        close(copy);
    }
    if (back) {
        unlinkat(held, earlier_output_copy, 0);
        flush_folder(held);
        return;
    }
    const std::string kept_name = kept_earlier_output_name(folder.name, output_name);
    const int place = static_cast<int>(folder.place);
    if (renameat2(held, earlier_output_copy, place, kept_name.c_str(), RENAME_NOREPLACE) == 0) {
        flush_folder(place);
        earlier_kept_as =
            folder.path.substr(0, folder.path.size() - folder.name.size()) + kept_name;
    } else {
        earlier_kept_as = folder.path + "/" + earlier_output_copy;
    }
}

// Into the very file the run found at its start, only once the disk has room for it, and with
// the earlier content copied whole into the held folder first, so that whatever happens while it
// is written (a failure, a kill, a power cut) leaves one of the two whole.
unsigned long write_into_output(int source, const OutputSpot& output, const HeldFolder& folder,
                                std::string& earlier_kept_as) {
    bool readable = false;
    const int target = open_output_found_at_start(static_cast<int>(output.folder), output.name,
                                                  output.volume, output.file, readable);
    if (target < 0) {
        return static_cast<unsigned long>(errno);
    }
    const int held = static_cast<int>(folder.folder);
    // The result is flushed first, so that a later run that finds the copy can tell whether the
    // output holds the result whole.
    unsigned long error_number = fsync(source) == 0 ? 0 : static_cast<unsigned long>(errno);
    if (error_number == 0) {
        error_number = reserve_room(target, size_of(source));
    }
    if (error_number == 0 && readable) {
        error_number = copy_earlier_content(target, held);
        if (error_number == 0) {
            error_number = copy_whole(source, target);
            if (error_number != 0) {
                put_earlier_content_back(target, folder, output.name, earlier_kept_as);
            } else if (unlinkat(held, earlier_output_copy, 0) == 0) {
                flush_folder(held);
            }
        }
    } else if (error_number == 0) {
        error_number = copy_whole(source, target);
    }
    close(target);
    return error_number;
}

}  // namespace

OutputSpot hold_output_spot(const std::string& output) {
    OutputSpot spot;
    spot.path = output;
    const std::size_t slash = output.rfind('/');
    spot.name = slash == std::string::npos ? output : output.substr(slash + 1);
    const int folder = open_folder(folder_part(output));
    if (folder < 0) {
        return spot;
    }
    spot.folder = folder;
    struct stat file {};
    spot.placement = placement_at(folder, spot.name, file);
    if (spot.placement == OutputPlacement::write_in_place) {
        spot.volume = static_cast<std::uint64_t>(file.st_dev);
        spot.file = static_cast<std::uint64_t>(file.st_ino);
    }
    return spot;
}

void release_output_spot(OutputSpot& spot) {
    if (spot.folder >= 0) {
        close(static_cast<int>(spot.folder));
    }
    spot.folder = -1;
}

OutputPlacement output_placement(const std::string& output) {
    OutputSpot spot = hold_output_spot(output);
    const OutputPlacement placement = spot.placement;
    release_output_spot(spot);
    return placement;
}

unsigned long put_result_in_place(const HeldFolder& folder, const std::string& name,
                                  const OutputSpot& output, std::string& earlier_kept_as) {
    const int result =
        openat(static_cast<int>(folder.folder), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (result < 0) {
        return static_cast<unsigned long>(errno);
    }
    unsigned long error_number = 0;
    if (output.placement == OutputPlacement::write_in_place) {
        error_number = write_into_output(result, output, folder, earlier_kept_as);
        close(result);
        return error_number;
    }
    if (output.placement == OutputPlacement::replace) {
        take_what_was_set_on(output, result);
    }
    error_number = fsync(result) == 0 ? 0 : static_cast<unsigned long>(errno);
    close(result);
    if (error_number == 0 && renameat(static_cast<int>(folder.folder), name.c_str(),
                                      static_cast<int>(output.folder), output.name.c_str()) != 0) {
        error_number = static_cast<unsigned long>(errno);
    }
    return error_number != 0 ? error_number : flush_folder(static_cast<int>(output.folder));
}

InPlaceWrite finish_interrupted_in_place_write(const HeldFolder& folder,
                                               const std::string& result_name,
                                               const std::string& output, std::uint64_t volume,
                                               std::uint64_t file) {
    const int held = static_cast<int>(folder.folder);
    const int copy = openat(held, earlier_output_copy, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (copy < 0) {
        return errno == ENOENT ? InPlaceWrite::not_under_way : InPlaceWrite::earlier_not_put_back;
    }
    InPlaceWrite outcome = InPlaceWrite::earlier_not_put_back;
    const int output_folder = open_folder(folder_part(output));
    bool readable = false;
    const std::size_t slash = output.rfind('/');
    const int target =
        output_folder < 0
            ? -1
            : open_output_found_at_start(
                  output_folder, slash == std::string::npos ? output : output.substr(slash + 1),
                  volume, file, readable);
    if (target >= 0) {
        const int result = openat(held, result_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (result >= 0 && same_content(result, target)) {
            outcome = InPlaceWrite::result_in_place;
        } else if (reserve_room(target, size_of(copy)) == 0 && copy_whole(copy, target) == 0) {
            outcome = InPlaceWrite::earlier_put_back;
        }
        if (result >= 0) {
            close(result);
        }
        close(target);
    }
    if (output_folder >= 0) {
        close(output_folder);
    }
    close(copy);
    return outcome;
}

unsigned long move_out_of_held_folder(const HeldFolder& folder, const std::string& name,
                                      const std::string& new_name) {
    const int from = static_cast<int>(folder.folder);
    const int to = static_cast<int>(folder.place);
    if (renameat2(from, name.c_str(), to, new_name.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // File systems that cannot rename without replacing: a new name never replaces either.
    if (errno != EINVAL && errno != ENOSYS) {
        return static_cast<unsigned long>(errno);
    }
    if (linkat(from, name.c_str(), to, new_name.c_str(), 0) != 0) {
        return static_cast<unsigned long>(errno);
    }
    unlinkat(from, name.c_str(), 0);
    return 0;
}

std::optional<std::uint64_t> free_space(const std::string& path) {
    struct statvfs system {};
    if (statvfs(path.c_str(), &system) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(system.f_bavail) * system.f_frsize;
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    constexpr std::int64_t nanoseconds = 1000000000;
    return FileStamp{
        static_cast<std::uint64_t>(status.st_size),
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * nanoseconds + status.st_mtim.tv_nsec};
}

bool path_exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

bool parent_folder_exists(const std::string& path) {
    const std::string folder = folder_part(path);
    struct stat status {};
    return stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool file_opens_for_reading(const std::string& path) {
    // Non-blocking: opening a pipe for reading would otherwise wait for a writer for ever.
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    struct stat status {};
    const bool regular = fstat(file, &status) == 0 && S_ISREG(status.st_mode);
    close(file);
    return regular;
}

bool nothing_or_regular_file(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return errno == ENOENT;
    }
    return S_ISREG(status.st_mode);
}

bool same_file(const std::string& first, const std::string& second) {
    struct stat a {};
    struct stat b {};
    return stat(first.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::string read_file_part(const std::string& path, std::uint64_t offset, std::size_t size) {
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        return "";
    }
    std::string part(size, '\0');
    const ssize_t got = pread(file, part.data(), size, static_cast<off_t>(offset));
    close(file);
    part.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return part;
}

std::optional<std::uint64_t> file_size(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path.front() == '/') {
        return path;
    }
    std::array<char, 4096> folder{};
    if (getcwd(folder.data(), folder.size()) == nullptr) {
        return path;
    }
    return std::string(folder.data()) + "/" + path;
}

bool tools_can_take_path(const std::string&) {
    return true;
}

bool program_exists(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

std::string temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder == '/' ? folder : "/tmp";
}

DirectoryCreation make_own_folder(const std::string& place, const std::string& name,
                                  HeldFolder& held, unsigned long& error_number) {
    const int place_folder = open_folder(place);
    if (place_folder < 0) {
        error_number = static_cast<unsigned long>(errno);
        return DirectoryCreation::failed;
    }
    if (mkdirat(place_folder, name.c_str(), 0700) != 0) {
        error_number = static_cast<unsigned long>(errno);
        close(place_folder);
        return error_number == EEXIST ? DirectoryCreation::name_taken : DirectoryCreation::failed;
    }
    held = HeldFolder{place_folder, open_subfolder(place_folder, name), place + "/" + name, name};
    // Another who may write the place may have put a folder of ours in its place between the two
    // steps: only a real folder of ours that is still empty is the one just made.
    struct stat status {};
    if (held.folder < 0 || fstat(static_cast<int>(held.folder), &status) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        !entry_names_at(static_cast<int>(held.folder)).empty()) {
        close_held_folder(held);
        error_number = EEXIST;
        return DirectoryCreation::name_taken;
    }
    return DirectoryCreation::made;
}

void for_each_own_folder(const std::string& place,
                         const std::function<bool(const std::string&)>& name_filter,
                         const std::function<void(HeldFolder&)>& visit) {
    const int place_folder = open_folder(place);
    if (place_folder < 0) {
        return;
    }
    for (const std::string& name : entry_names_at(place_folder)) {
        if (!name_filter(name)) {
            continue;
        }
        const int folder = open_subfolder(place_folder, name);
        struct stat status {};
        if (folder < 0 || fstat(folder, &status) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != geteuid()) {
            if (folder >= 0) {
                close(folder);
            }
            continue;
        }
        HeldFolder held{fcntl(place_folder, F_DUPFD_CLOEXEC, 0), folder, place + "/" + name, name};
        if (held.place >= 0) {
            visit(held);
        }
        close_held_folder(held);
    }
    close(place_folder);
}

void close_held_folder(HeldFolder& folder) {
    for (long long* handle : {&folder.folder, &folder.place}) {
        if (*handle >= 0) {
            close(static_cast<int>(*handle));
        }
        *handle = -1;
    }
}

namespace {

// The folder as this process's descriptor shows it, where /proc shows this process's
// descriptors (not where it is missing, or is another PID namespace's).
std::string descriptor_path(const HeldFolder& folder) {
    const std::string path =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(folder.folder);
    struct stat through_proc {};
    struct stat held {};
    return stat(path.c_str(), &through_proc) == 0 &&
                   fstat(static_cast<int>(folder.folder), &held) == 0 &&
                   same_identity(through_proc, held)
               ? path
               : "";
}

}  // namespace

std::string held_folder_path_for_tools(const HeldFolder& folder) {
    const std::string through_descriptor = descriptor_path(folder);
    return through_descriptor.empty() ? folder.path : through_descriptor;
}

std::string folder_path_for_messages(const HeldFolder& folder, const std::string& text) {
    const std::string through_descriptor = descriptor_path(folder);
    if (through_descriptor.empty()) {
        return text;
    }
    const std::string from = through_descriptor + "/";
    const std::string to = folder.path + "/";
    std::string result = text;
    for (std::size_t at = result.find(from); at != std::string::npos;
         at = result.find(from, at + to.size())) {
        result.replace(at, from.size(), to);
    }
    return result;
}

bool held_folder_contains(const HeldFolder& folder, const std::string& name) {
    struct stat status {};
    return entry_status(static_cast<int>(folder.folder), name, status) || errno != ENOENT;
}

void write_out_held_folder_files(const HeldFolder& folder) {
    const int at = static_cast<int>(folder.folder);
    for (const std::string& name : entry_names_at(at)) {
        const int file = openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file < 0) {
            continue;
        }
        struct stat status {};
        if (fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
            fdatasync(file);
        }
        close(file);
    }
}

bool held_folder_holds_only_files(const HeldFolder& folder,
                                  const std::function<bool(const std::string&)>& name_filter) {
    const int at = static_cast<int>(folder.folder);
    for (const std::string& name : entry_names_at(at)) {
        struct stat status {};
        if (!name_filter(name) || !entry_status(at, name, status) || !S_ISREG(status.st_mode)) {
            return false;
        }
    }
    return true;
}

long long held_folder_age_seconds(const HeldFolder& folder) {
    struct stat status {};
    if (fstat(static_cast<int>(folder.folder), &status) != 0) {
        return 0;
    }
    const long long age = static_cast<long long>(time(nullptr)) - status.st_mtime;
    return age > 0 ? age : 0;
}

bool held_folder_locks_reach_everyone(const HeldFolder& folder) {
    struct statfs system {};
    if (fstatfs(static_cast<int>(folder.folder), &system) != 0) {
        return false;
    }
    // The kernel's own disks and memory: one lock table for every process of this machine.
    static const unsigned long local_file_systems[] = {
        0xEF53,      // ext2, ext3, ext4
        0x58465342,  // XFS
        0x9123683E,  // Btrfs
        0x01021994,  // tmpfs
        0x858458F6,  // ramfs
        0x2FC12FC1,  // ZFS
        0xF2F52010,  // F2FS
        0x3153464A,  // JFS
        0x52654973,  // ReiserFS
        0x4D44,      // FAT
        0x2011BAB0,  // exFAT
        0x5346544E,  // NTFS (ntfs3)
    };
    const auto type = static_cast<unsigned long>(system.f_type);
    return std::find(std::begin(local_file_systems), std::end(local_file_systems), type) !=
           std::end(local_file_systems);
}

void remove_own_regular_file(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int folder =
        open(folder_part(path).c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (folder < 0) {
        return;
    }
    struct stat status {};
    if (entry_status(folder, name, status) && S_ISREG(status.st_mode) &&
        status.st_uid == geteuid() && faccessat(folder, ".", W_OK, AT_EACCESS) == 0) {
        unlinkat(folder, name.c_str(), 0);
    }
    close(folder);
}

OwnerMarker hold_owner_marker(const HeldFolder& folder, const std::string& name,
                              const std::string& text) {
    // Written and locked under another name first, so that no one sees it unlocked or empty, and
    // flushed, so that a power cut leaves it with what the run writes after it (a later run
    // learns from it what to put back).
    const int at = static_cast<int>(folder.folder);
    const std::string draft = name + ".draft";
    const int file =
        openat(at, draft.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        return no_owner_marker;
    }
    if (flock(file, LOCK_EX) != 0 ||
        write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fsync(file) != 0 || renameat(at, draft.c_str(), at, name.c_str()) != 0) {
        close(file);
        unlinkat(at, draft.c_str(), 0);
        return no_owner_marker;
    }
    return file;
}

OwnerMarker claim_abandoned_marker(const HeldFolder& folder, const std::string& marker_name,
                                   std::string& text) {
    // Opened for writing where it may be: NFS grants the lock only on such a file.
    const int at = static_cast<int>(folder.folder);
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int file = openat(at, marker_name.c_str(), O_RDWR | flags);
    if (file < 0 && (errno == EACCES || errno == EROFS)) {
        file = openat(at, marker_name.c_str(), O_RDONLY | flags);
    }
    if (file < 0) {
        return no_owner_marker;
    }
    std::array<char, 4096> content{};
    struct stat opened {};
    struct stat named {};
    // Ours, locked, and still the file of that name (not one that a claimer before us removed).
    const bool claimed = fstat(file, &opened) == 0 && S_ISREG(opened.st_mode) &&
                         opened.st_uid == geteuid() && flock(file, LOCK_EX | LOCK_NB) == 0 &&
                         entry_status(at, marker_name, named) && same_identity(opened, named);
    const ssize_t got = claimed ? read(file, content.data(), content.size()) : -1;
    if (got < 0) {
        close(file);
        return no_owner_marker;
    }
    text.assign(content.data(), static_cast<std::size_t>(got));
    return file;
}

void release_owner_marker(OwnerMarker marker) {
    if (marker != no_owner_marker) {
        close(static_cast<int>(marker));
    }
}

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

namespace {

// How long a run waits for another to let the locked file go: each holds it for a moment only.
constexpr std::chrono::seconds longest_lock_wait{10};

// The file at the path, opened and locked, and still the one the path names: another run may
// have removed it (emptied) between our open and our lock. Only a regular file of ours with one
// name: a hard link planted under that name would have us write another file.
int open_locked_file(const std::string& path, const std::function<bool()>& give_up) {
    const auto deadline = std::chrono::steady_clock::now() + longest_lock_wait;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int file =
            open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (file < 0) {
            return -1;
        }
        struct stat opened {};
        struct stat named {};
        bool locked = fstat(file, &opened) == 0 && S_ISREG(opened.st_mode) &&
                      opened.st_uid == geteuid() && opened.st_nlink == 1;
        while (locked && flock(file, LOCK_EX | LOCK_NB) != 0) {
            constexpr useconds_t pause_us = 10000;
            locked = errno == EWOULDBLOCK && !give_up() &&
                     std::chrono::steady_clock::now() < deadline && usleep(pause_us) == 0;
        }
        if (!locked) {
            close(file);
            return -1;
        }
        if (lstat(path.c_str(), &named) == 0 && same_identity(named, opened)) {
            return file;
        }
        close(file);
    }
    return -1;
}

}  // namespace

bool change_locked_file(const std::string& path,
                        const std::function<std::string(const std::string&)>& change,
                        const std::function<bool()>& give_up) {
    const int file = open_locked_file(path, give_up);
    if (file < 0) {
        return false;
    }
    std::string text(largest_locked_file + 1, '\0');
    std::size_t size = 0;
    for (ssize_t got;
         size < text.size() && (got = read(file, text.data() + size, text.size() - size)) > 0;) {
        size += static_cast<std::size_t>(got);
    }
    const bool cut = size > largest_locked_file;
    text.resize(std::min(size, largest_locked_file));
    const std::string new_text = change(text);
    // Removed while still locked, so that whoever waits for the lock opens a new one.
    const bool changed =
        new_text.empty()
            ? unlink(path.c_str()) == 0
            : (new_text == text && !cut) ||
                  (ftruncate(file, 0) == 0 && pwrite(file, new_text.data(), new_text.size(), 0) ==
                                                  static_cast<ssize_t>(new_text.size()));
    close(file);  // lets the lock go
    return changed;
}

std::string private_runtime_folder() {
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    struct stat status {};
    if (folder == nullptr || *folder != '/' || lstat(folder, &status) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return "";
    }
    return folder;
}

std::string user_tag() {
    return std::to_string(geteuid());
}
