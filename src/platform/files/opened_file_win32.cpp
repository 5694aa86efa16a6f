// Regular files held open for a library that opens files by path, on Windows: held without
// sharing their deletion, so that the name goes on leading to the file while the library reads it.

#include "platform/files/opened_file.h"

#include <windows.h>

#include <string>

#include "platform/files/file_handles_win32.h"
#include "platform/windows_text/windows_text.h"

OpenedFile open_regular_file(const std::string& path) {
    OpenedFile opened;
    HANDLE file =
        CreateFileW(system_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return opened;
    }
    // A device ("NUL", "CON") opens as well; only a file on a disk is one.
    if (!is_disk_file(file)) {
        CloseHandle(file);
        return opened;
    }
    opened.handle = reinterpret_cast<long long>(file);
    opened.path = path;
    return opened;
}

void close_opened_file(OpenedFile& file) {
    if (file.handle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(file.handle));
    }
    file.handle = -1;
    file.path.clear();
}

MappedFile map_privately(const OpenedFile& file) {
    MappedFile mapped;
    LARGE_INTEGER size{};
    const HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
    if (file.handle == -1 || !GetFileSizeEx(handle, &size) || size.QuadPart <= 0) {
        return mapped;
    }
    HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
    if (mapping == nullptr) {
        return mapped;
    }
    void* data = MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0);
    if (data == nullptr) {
        CloseHandle(mapping);
        return mapped;
    }
    mapped.data = static_cast<unsigned char*>(data);
    mapped.size = static_cast<std::uint64_t>(size.QuadPart);
    mapped.mapping = reinterpret_cast<long long>(mapping);
    return mapped;
}

void unmap_file(MappedFile& file) {
    if (file.data != nullptr) {
        UnmapViewOfFile(file.data);
    }
    if (file.mapping != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(file.mapping));
    }
    file = MappedFile{};
}
