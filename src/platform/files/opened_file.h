#pragma once

#include <cstdint>
#include <string>

// A regular file held open for a library that opens files by their path (exiv2), so that what
// the library opens is that very file: never a pipe or a device put at its name since (a pipe
// would hold the library's open for ever), nor another file. One implementation per platform.

struct OpenedFile {
    long long handle = -1;  // the system's (Linux: a descriptor); -1 when none
    std::string path;       // for the library: Linux, through the descriptor where /proc shows
                            // it; elsewhere the path itself. Empty: no regular file there.
};

// Opens the file at the path for reading without waiting, when it is a regular file.
OpenedFile open_regular_file(const std::string& path);

void close_opened_file(OpenedFile& file);

// An opened file's bytes in memory, mapped copy-on-write: what the program changes there stays in
// memory, never reaches the file. Pages are read as they are touched.
struct MappedFile {
    unsigned char* data = nullptr;  // nothing for an empty file or one that cannot be mapped
    std::uint64_t size = 0;
    long long mapping = -1;  // Windows: the mapping object; -1 elsewhere or when none
};

MappedFile map_privately(const OpenedFile& file);

void unmap_file(MappedFile& file);
