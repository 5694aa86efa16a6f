// The stacker's file operations on POSIX systems (Linux).

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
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

// Where a file removed while open stays as a hidden file until it is closed (FUSE mounts such
// as sshfs: ".fuse_hidden..."; NFS: ".nfs..."), the held marker keeps its folder until then, and
// the file system removes it a moment after.
void remove_folder_once_files_are_closed(const std::string& folder) {
    constexpr int attempts = 50;
    constexpr useconds_t pause_us = 20000;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (rmdir(folder.c_str()) == 0 || (errno != ENOTEMPTY && errno != EEXIST)) {
            return;
        }
        for (const std::string& name : entry_names(folder)) {
            if (name.rfind(".fuse_hidden", 0) != 0 && name.rfind(".nfs", 0) != 0) {
                return;
            }
        }
        usleep(pause_us);
    }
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

OwnerMarker claim_abandoned_marker(const std::string& path, std::string& text) {
    // Opened for writing where it may be: NFS grants the lock only on such a file.
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int file = open(path.c_str(), O_RDWR | flags);
    if (file < 0 && (errno == EACCES || errno == EROFS)) {
        file = open(path.c_str(), O_RDONLY | flags);
    }
    if (file < 0) {
        return no_owner_marker;
    }
    std::array<char, 4096> content{};
    struct stat opened {};
    struct stat named {};
    // Locked, and still the file of that name (not one that a claimer before us removed).
    const bool claimed = flock(file, LOCK_EX | LOCK_NB) == 0 && fstat(file, &opened) == 0 &&
                         S_ISREG(opened.st_mode) && lstat(path.c_str(), &named) == 0 &&
                         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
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

void remove_marked_folder(const std::string& folder, const std::string& marker_name,
                          OwnerMarker marker) {
    // Open files do not stop a removal on a local disk, so there is nothing to wait for.
    bool emptied = true;
    for (const std::string& name : entry_names(folder)) {
        if (name != marker_name) {
            std::error_code failed;
            std::filesystem::remove_all(folder + "/" + name, failed);
            emptied = emptied && !failed;
        }
    }
    // Removed while still held, so that no other run can take it meanwhile.
    const bool marker_removed = emptied && unlink((folder + "/" + marker_name).c_str()) == 0;
    const bool folder_removed = marker_removed && rmdir(folder.c_str()) == 0;
    release_owner_marker(marker);
    if (marker_removed && !folder_removed) {
        remove_folder_once_files_are_closed(folder);
    }
}
