// Regular files held open for a library that opens files by path, on POSIX systems (Linux).

#include "platform/files/opened_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

OpenedFile open_regular_file(const std::string& path) {
    OpenedFile opened;
    // Non-blocking: opening a pipe for reading would otherwise wait for a writer for ever.
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (file < 0 || fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (file >= 0) {
            close(file);
        }
        return opened;
    }
    opened.handle = file;
    const std::string through_descriptor = "/proc/self/fd/" + std::to_string(file);
    struct stat shown {};
    opened.path = stat(through_descriptor.c_str(), &shown) == 0 && shown.st_dev == status.st_dev &&
                          shown.st_ino == status.st_ino
                      ? through_descriptor
                      : path;
    return opened;
}

void close_opened_file(OpenedFile& file) {
    if (file.handle >= 0) {
        close(static_cast<int>(file.handle));
    }
    file.handle = -1;
    file.path.clear();
}

MappedFile map_privately(const OpenedFile& file) {
    MappedFile mapped;
    struct stat status {};
    if (file.handle < 0 || fstat(static_cast<int>(file.handle), &status) != 0 ||
        status.st_size <= 0) {
        return mapped;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* data =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, static_cast<int>(file.handle), 0);
    if (data == MAP_FAILED) {
        return mapped;
    }
    mapped.data = static_cast<unsigned char*>(data);
    mapped.size = size;
    return mapped;
}

void unmap_file(MappedFile& file) {
    if (file.data != nullptr) {
        munmap(file.data, static_cast<std::size_t>(file.size));
    }
    file = MappedFile{};
}
