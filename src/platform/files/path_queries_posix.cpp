// Plain questions and small acts on paths on POSIX systems (Linux).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/files/folder_entries_posix.h"
#include "platform/files/path_queries.h"

PathStyle system_path_style() {
    return PathStyle::posix;
}

void remove_file(const std::string& path) {
    unlink(path.c_str());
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

std::string why_tools_cannot_take_path(const std::string&) {
    return "";
}

bool tools_can_take_path(const std::string&) {
    return true;
}

bool tools_reach_path_length(const std::string&) {
    return true;
}

std::string short_path_for_tools(const std::string&) {
    return "";
}

bool program_exists(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

std::string temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder == '/' ? folder : "/tmp";
}

std::string host_scratch_folder() {
    const char* folder = std::getenv("FOCUS_STACKER_SCRATCH");
    return folder != nullptr ? folder : "";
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
