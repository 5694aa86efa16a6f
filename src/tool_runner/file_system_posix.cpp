// The stacker's file operations on POSIX systems (Linux).

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

std::vector<std::string> entry_names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* listing = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            if (!is_dot_or_dot_dot(entry->d_name)) {
                names.emplace_back(entry->d_name);
            }
        }
        closedir(listing);
    }
    return names;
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
    const int file = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (file < 0) {
        return static_cast<unsigned long>(errno);
    }
    close(file);
    return 0;
}

void remove_file(const std::string& path) {
    unlink(path.c_str());
}

unsigned long replace_file(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : static_cast<unsigned long>(errno);
}

bool path_exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

bool parent_folder_exists(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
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
    const std::string place = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int folder =
        open(place.empty() ? "/" : place.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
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
