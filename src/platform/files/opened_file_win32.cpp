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
