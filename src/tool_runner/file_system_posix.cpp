// The stacker's file operations on POSIX systems (Linux).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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
