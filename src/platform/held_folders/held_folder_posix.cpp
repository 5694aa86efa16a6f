// Folders of our own, made and held through their descriptors, on POSIX systems (Linux).

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>

#include "platform/files/folder_entries_posix.h"
#include "platform/held_folders/held_folder.h"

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
    // steps (an empty folder of the user's, exchanged with the new one by name): only a real
    // folder of ours that is still empty, and open to nobody else, as it was made (the place's
    // setgid bit aside, which a new folder inherits), is the one just made.
    struct stat status {};
    if (held.folder < 0 || fstat(static_cast<int>(held.folder), &status) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO | S_ISUID | S_ISVTX)) != 0 ||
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
// descriptors to its tools (not where it is missing, or is another PID namespace's, nor where the
// process may not be looked into: a set-id program is not dumpable, and its /proc/<pid>/fd is
// root's).
std::string descriptor_path(const HeldFolder& folder) {
    if (prctl(PR_GET_DUMPABLE) != 1) {
        return "";
    }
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

namespace {

// Whether nobody but the running user (and root) can rename, remove or replace the entry of that
// name in the folder, nor the folder's own entries: the folder is ours or root's and open to no
// other writer, or sticky, which keeps another from an entry of ours or root's.
bool entry_is_ours_alone(const struct stat& folder, const struct stat& entry) {
    const uid_t user = geteuid();
    const bool folder_ours = folder.st_uid == user || folder.st_uid == 0;
    const bool entry_ours = entry.st_uid == user || entry.st_uid == 0;
    const bool others_write = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return folder_ours && (!others_write || ((folder.st_mode & S_ISVTX) != 0 && entry_ours));
}

}  // namespace

bool tools_reach_held_folder_alone(const HeldFolder& folder) {
    if (!descriptor_path(folder).empty()) {
        return true;
    }
    // Plain paths: no folder on the way may be open to another writer, nor be a link.
    char* resolved = realpath(folder.path.c_str(), nullptr);
    if (resolved == nullptr) {
        return false;
    }
    const std::string full = resolved;
    std::free(resolved);
    struct stat opened {};
    struct stat named {};
    if (fstat(static_cast<int>(folder.folder), &opened) != 0 || stat(full.c_str(), &named) != 0 ||
        !same_identity(opened, named)) {
        return false;
    }
    std::string so_far = "/";
    struct stat parent {};
    if (lstat("/", &parent) != 0) {
        return false;
    }
    for (std::size_t start = 1; start < full.size();) {
        const std::size_t end = std::min(full.find('/', start), full.size());
        so_far += (so_far.size() > 1 ? "/" : "") + full.substr(start, end - start);
        struct stat entry {};
        if (lstat(so_far.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode) ||
            !entry_is_ours_alone(parent, entry)) {
            return false;
        }
        parent = entry;
        start = end + 1;
    }
    // The folder itself, whose entries the tools write.
    return entry_is_ours_alone(parent, parent);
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

unsigned long link_into_held_folder(const HeldFolder& folder, const std::string& file,
                                    const std::string& name) {
    return linkat(AT_FDCWD, file.c_str(), static_cast<int>(folder.folder), name.c_str(), 0) == 0
               ? 0
               : static_cast<unsigned long>(errno);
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

bool held_folder_identity(const HeldFolder& folder, std::uint64_t& volume, std::uint64_t& file) {
    struct stat status {};
    if (fstat(static_cast<int>(folder.folder), &status) != 0) {
        return false;
    }
    volume = static_cast<std::uint64_t>(status.st_dev);
    file = static_cast<std::uint64_t>(status.st_ino);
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

namespace {

// The file system that holds the folder (statfs's magic number), or 0.
unsigned long file_system_of(const HeldFolder& folder) {
    struct statfs system {};
    return fstatfs(static_cast<int>(folder.folder), &system) == 0
               ? static_cast<unsigned long>(system.f_type)
               : 0;
}

bool is_one_of(unsigned long type, std::initializer_list<unsigned long> types) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

constexpr unsigned long ext4 = 0xEF53;  // ext2, ext3, ext4
constexpr unsigned long xfs = 0x58465342;
constexpr unsigned long btrfs = 0x9123683E;
constexpr unsigned long tmpfs = 0x01021994;
constexpr unsigned long ramfs = 0x858458F6;
constexpr unsigned long zfs = 0x2FC12FC1;
constexpr unsigned long f2fs = 0xF2F52010;
constexpr unsigned long jfs = 0x3153464A;
constexpr unsigned long reiserfs = 0x52654973;
constexpr unsigned long fat = 0x4D44;
constexpr unsigned long exfat = 0x2011BAB0;
constexpr unsigned long ntfs = 0x5346544E;  // ntfs3

}  // namespace

bool held_folder_locks_reach_everyone(const HeldFolder& folder) {
    // The kernel's own disks and memory: one lock table for every process of this machine.
    return is_one_of(file_system_of(folder),
                     {ext4, xfs, btrfs, tmpfs, ramfs, zfs, f2fs, jfs, reiserfs, fat, exfat, ntfs});
}

bool held_folder_identity_lasts(const HeldFolder& folder) {
    // Inode numbers that stay a file's own for its life: not FAT's (made from a position, per
    // mount), nor those a FUSE or network file system hands out, which may change meanwhile.
    return is_one_of(file_system_of(folder),
                     {ext4, xfs, btrfs, tmpfs, ramfs, zfs, f2fs, jfs, reiserfs, ntfs});
}
