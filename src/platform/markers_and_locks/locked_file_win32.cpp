// Small files rewritten under a lock on Windows.

#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>

#include "platform/files/file_handles_win32.h"
#include "platform/markers_and_locks/locked_file.h"
#include "platform/windows_text/windows_text.h"

namespace {

// How long a run waits for another to let the locked file go: each holds it for a moment only.
constexpr ULONGLONG longest_lock_wait_ms = 10000;

// The file at the path, opened and locked, unless another run removed it (emptied) between our
// open and our lock: then it is opened anew. Only a regular file of ours with one name.
HANDLE open_locked_file(const std::wstring& path, const std::function<bool()>& give_up) {
    const ULONGLONG deadline = GetTickCount64() + longest_lock_wait_ms;
    for (int attempt = 0; attempt < 100; ++attempt) {
        HANDLE file =
            CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            // A file being removed refuses new opens until its last handle closes.
            if (GetLastError() == ERROR_ACCESS_DENIED && attempt + 1 < 100) {
                Sleep(10);
                continue;
            }
            return INVALID_HANDLE_VALUE;
        }
        BY_HANDLE_FILE_INFORMATION information{};
        bool locked = is_disk_file(file) &&
                      (attributes_of(file) & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                      GetFileInformationByHandle(file, &information) &&
                      information.nNumberOfLinks == 1 && owned_by_running_user(file);
        for (;;) {
            OVERLAPPED whole{};
            if (!locked || LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                      MAXDWORD, MAXDWORD, &whole)) {
                break;
            }
            locked =
                GetLastError() == ERROR_LOCK_VIOLATION && !give_up() && GetTickCount64() < deadline;
            Sleep(10);
        }
        if (!locked) {
            CloseHandle(file);
            return INVALID_HANDLE_VALUE;
        }
        FILE_STANDARD_INFO standard{};
        if (GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
            !standard.DeletePending) {
            return file;
        }
        CloseHandle(file);
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

bool change_locked_file(const std::string& path,
                        const std::function<std::string(const std::string&)>& change,
                        const std::function<bool()>& give_up) {
    HANDLE file = open_locked_file(system_path(path), give_up);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::string text;
    char part[4096];
    DWORD got = 0;
    while (text.size() <= largest_locked_file && ReadFile(file, part, sizeof part, &got, nullptr) &&
           got > 0) {
        text.append(part, got);
    }
    const bool cut = text.size() > largest_locked_file;
    text.resize(std::min(text.size(), largest_locked_file));
    const std::string new_text = change(text);
    DWORD wrote = 0;
    LARGE_INTEGER start{};
    // Removed while still locked: whoever waits for the lock sees it pending and opens a new one.
    const bool changed =
        new_text.empty()
            ? delete_through(file)
            : (new_text == text && !cut) ||
                  (SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && SetEndOfFile(file) &&
                   WriteFile(file, new_text.data(), static_cast<DWORD>(new_text.size()), &wrote,
                             nullptr) &&
                   wrote == new_text.size());
    CloseHandle(file);  // lets the lock go
    return changed;
}
