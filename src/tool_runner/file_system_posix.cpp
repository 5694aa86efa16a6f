// The stacker's file operations on POSIX systems (Linux).

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tool_runner/file_system.h"

DirectoryCreation make_directory(const std::string& path, unsigned long& error_number) {
    if (mkdir(path.c_str(), 0700) == 0) {
        return DirectoryCreation::made;
    }
    error_number = static_cast<unsigned long>(errno);
    return errno == EEXIST ? DirectoryCreation::name_taken : DirectoryCreation::failed;
}

void remove_tree(const std::string& path) {
    // Open files do not stop a removal here, so there is nothing to wait for.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void remove_file(const std::string& path) {
    unlink(path.c_str());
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
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    // A folder opens for reading here as well.
    struct stat status {};
    const bool is_folder = fstat(file, &status) != 0 || S_ISDIR(status.st_mode);
    close(file);
    return !is_folder;
}

std::optional<std::uint64_t> last_write_stamp(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
}

std::vector<std::string> subfolder_names(const std::string& folder) {
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat status {};
        if (name != "." && name != ".." &&
            fstatat(dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(status.st_mode)) {
            names.push_back(name);
        }
    }
    closedir(listing);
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

void release_owner_marker(OwnerMarker marker) {
    if (marker != no_owner_marker) {
        close(static_cast<int>(marker));
    }
}

bool claim_abandoned_marker(const std::string& path, const std::string& text) {
    const int file = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    std::string content(text.size() + 1, '\0');
    struct stat opened {};
    struct stat named {};
    // Locked, still the file of that name (not one a claimer before us removed), and ours.
    const bool claimed =
        flock(file, LOCK_EX | LOCK_NB) == 0 && fstat(file, &opened) == 0 &&
        lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino &&
        read(file, content.data(), content.size()) == static_cast<ssize_t>(text.size()) &&
        content.compare(0, text.size(), text) == 0 && unlink(path.c_str()) == 0;
    close(file);
    return claimed;
}
