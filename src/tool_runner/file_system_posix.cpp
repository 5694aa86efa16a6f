// The stacker's file operations on POSIX systems (Linux).

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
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

std::vector<std::string> entry_names(const std::string& folder) {
    const int listed = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) {
        return {};
    }
    std::vector<std::string> names = entry_names_at(listed);
    close(listed);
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

// Removes everything in the folder but the entry of that name, depth first, each entry through
// the folder's descriptor: a link is removed as a link, a folder only once it is opened as one.
// True when nothing else is left.
bool remove_contents(int folder, const std::string& kept_name) {
    bool emptied = true;
    for (const std::string& name : entry_names_at(folder)) {
        if (name == kept_name) {
            continue;
        }
        if (unlinkat(folder, name.c_str(), 0) == 0) {
            continue;
        }
        // Folders refuse unlink (EISDIR, or EPERM on some systems): empty them, then remove them.
        const int subfolder = open_subfolder(folder, name);
        if (subfolder < 0) {
            emptied = false;
            continue;
        }
        struct stat opened {};
        struct stat named {};
        const bool same = fstat(subfolder, &opened) == 0 && entry_status(folder, name, named) &&
                          same_identity(opened, named);
        const bool subfolder_emptied = same && remove_contents(subfolder, "");
        close(subfolder);
        emptied = subfolder_emptied && unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
    }
    return emptied;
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

DirectoryCreation make_directory(const std::string& path, unsigned long& error_number) {
    if (mkdir(path.c_str(), 0700) == 0) {
        return DirectoryCreation::made;
    }
    error_number = static_cast<unsigned long>(errno);
    return errno == EEXIST ? DirectoryCreation::name_taken : DirectoryCreation::failed;
}

unsigned long create_new_file(const std::string& path) {
    const int file = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (file < 0) {
        return static_cast<unsigned long>(errno);
    }
    close(file);
    return 0;
}

void remove_file(const std::string& path) {
    unlink(path.c_str());
}

OutputPlacement output_placement(const std::string& output) {
    struct stat file {};
    if (lstat(output.c_str(), &file) != 0) {
        return OutputPlacement::create;
    }
    // A link is replaced itself, as a rename replaces it; the file it leads to is left as it was.
    if (S_ISLNK(file.st_mode)) {
        return OutputPlacement::replace;
    }
    const std::string folder = folder_part(output);
    struct stat place {};
    if (stat(folder.c_str(), &place) != 0) {
        return OutputPlacement::refused;
    }
    // Write protection is the owner's wish, which even root's run keeps.
    if ((file.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        faccessat(AT_FDCWD, output.c_str(), W_OK, AT_EACCESS) != 0) {
        return OutputPlacement::refused;
    }
    const uid_t user = geteuid();
    const bool sticky_keeps_it =
        (place.st_mode & S_ISVTX) != 0 && user != 0 && file.st_uid != user && place.st_uid != user;
    const bool mounted_on_its_own = file.st_dev != place.st_dev;
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 || sticky_keeps_it ||
        mounted_on_its_own) {
        return OutputPlacement::write_in_place;
    }
    return OutputPlacement::replace;
}

namespace {

unsigned long flush_folder_of(const std::string& path) {
    const std::string folder = folder_part(path);
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return static_cast<unsigned long>(errno);
    }
    // Some file systems cannot flush a folder (EINVAL): their renames are as durable as they get.
    const bool flushed = fsync(descriptor) == 0 || errno == EINVAL;
    const unsigned long error_number = flushed ? 0 : static_cast<unsigned long>(errno);
    close(descriptor);
    return error_number;
}

// The earlier output's extended attributes (a catalogue's ratings and tags, its ACL as
// system.posix_acl_access) onto the result; those we may not set (security labels, another
// user's) are left.
void copy_extended_attributes(const char* from, int to) {
    const ssize_t size = llistxattr(from, nullptr, 0);
    if (size <= 0) {
        return;
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t listed = llistxattr(from, names.data(), names.size());
    for (std::size_t start = 0; listed > 0 && start < static_cast<std::size_t>(listed);) {
        const std::string name = names.c_str() + start;
        start += name.size() + 1;
        const ssize_t value_size = lgetxattr(from, name.c_str(), nullptr, 0);
        if (value_size < 0) {
            continue;
        }
        std::string value(static_cast<std::size_t>(value_size), '\0');
        const ssize_t got = lgetxattr(from, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0);
        }
    }
}

}  // namespace

unsigned long replace_file(const std::string& from, const std::string& to) {
    const int result = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (result < 0) {
        return static_cast<unsigned long>(errno);
    }
    struct stat earlier {};
    if (lstat(to.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)) {
        // Owner and group first: a change of owner clears the set-id bits that the mode restores.
        if (fchown(result, earlier.st_uid, earlier.st_gid) != 0) {
            (void)!fchown(result, static_cast<uid_t>(-1), earlier.st_gid);
        }
        fchmod(result, earlier.st_mode & 07777);
        copy_extended_attributes(to.c_str(), result);
    }
    unsigned long error_number = fsync(result) == 0 ? 0 : static_cast<unsigned long>(errno);
    close(result);
    if (error_number == 0 && rename(from.c_str(), to.c_str()) != 0) {
        error_number = static_cast<unsigned long>(errno);
    }
    return error_number != 0 ? error_number : flush_folder_of(to);
}

unsigned long write_file_in_place(const std::string& from, const std::string& to) {
    const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        return static_cast<unsigned long>(errno);
    }
    const int target = open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (target < 0) {
        const auto error_number = static_cast<unsigned long>(errno);
        close(source);
        return error_number;
    }
    unsigned long error_number = 0;
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        const ssize_t got = read(source, buffer.data(), buffer.size());
        if (got <= 0) {
            error_number = got < 0 ? static_cast<unsigned long>(errno) : 0;
            break;
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t wrote =
                write(target, buffer.data() + written, static_cast<std::size_t>(got - written));
            if (wrote < 0) {
                error_number = static_cast<unsigned long>(errno);
                break;
            }
            written += wrote;
        }
        if (error_number != 0) {
            break;
        }
    }
    if (error_number == 0 && fsync(target) != 0) {
        error_number = static_cast<unsigned long>(errno);
    }
    close(target);
    close(source);
    return error_number;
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

std::vector<std::string> subfolder_names(const std::string& folder) {
    std::vector<std::string> names;
    for (std::string& name : entry_names(folder)) {
        struct stat status {};
        if (lstat((folder + "/" + name).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::optional<HeldFolder> open_own_folder(const std::string& place, const std::string& name) {
    // An empty place is the root ("/x.tif").
    const int place_folder =
        open(place.empty() ? "/" : place.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (place_folder < 0) {
        return std::nullopt;
    }
    HeldFolder held{place_folder, open_subfolder(place_folder, name), place + "/" + name, name};
    struct stat status {};
    if (held.folder < 0 || fstat(static_cast<int>(held.folder), &status) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != geteuid() || !still_named(held)) {
        close_held_folder(held);
        return std::nullopt;
    }
    return held;
}

void close_held_folder(HeldFolder& folder) {
    for (long long* handle : {&folder.folder, &folder.place}) {
        if (*handle >= 0) {
            close(static_cast<int>(*handle));
        }
        *handle = -1;
    }
}

bool held_folder_contains(const HeldFolder& folder, const std::string& name) {
    struct stat status {};
    return entry_status(static_cast<int>(folder.folder), name, status) || errno != ENOENT;
}

std::vector<std::string> held_folder_entry_names(const HeldFolder& folder) {
    return entry_names_at(static_cast<int>(folder.folder));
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
        0x794C7630,  // overlay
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

OwnerMarker hold_owner_marker(const std::string& path, const std::string& text) {
    // Written and locked under another name first, so that no one sees it unlocked or empty.
    const std::string draft = path + ".draft";
    const int file = open(draft.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (file < 0) {
        return no_owner_marker;
    }
    if (flock(file, LOCK_EX) != 0 ||
        write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        rename(draft.c_str(), path.c_str()) != 0) {
        close(file);
        unlink(draft.c_str());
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

// The file at the path, opened and locked, and still the one the path names: another run may
// have removed it (emptied) between our open and our lock.
int open_locked_file(const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int file = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0) {
            return -1;
        }
        struct stat opened {};
        struct stat named {};
        if (fstat(file, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != geteuid() ||
            flock(file, LOCK_EX) != 0) {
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
                        const std::function<std::string(const std::string&)>& change) {
    const int file = open_locked_file(path);
    if (file < 0) {
        return false;
    }
    std::string text;
    std::array<char, 4096> part{};
    for (ssize_t got; (got = read(file, part.data(), part.size())) > 0;) {
        text.append(part.data(), static_cast<std::size_t>(got));
    }
    const std::string new_text = change(text);
    // Removed while still locked, so that whoever waits for the lock opens a new one.
    const bool changed =
        new_text.empty() ? unlink(path.c_str()) == 0
                         : new_text == text || (ftruncate(file, 0) == 0 &&
                                                pwrite(file, new_text.data(), new_text.size(), 0) ==
                                                    static_cast<ssize_t>(new_text.size()));
    close(file);  // lets the lock go
    return changed;
}
