// What the Windows file operations share: entries opened as themselves, never through a link,
// their attributes and owner, and listings of folders.

#include <windows.h>

// After windows.h, which it needs.
#include <aclapi.h>

#include <cwctype>
#include <string>
#include <vector>

#include "platform/files/file_handles_win32.h"
#include "platform/windows_text/windows_text.h"

bool is_dot_or_dot_dot(const wchar_t* name) {
    return (name[0] == L'.' && name[1] == L'\0') ||
           (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

bool is_real_folder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool is_disk_file(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

namespace {

bool is_running_user(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    // The user, or the default owner its new files get (an administrators' group, for some).
    bool ours = false;
    for (const TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
        DWORD size = 0;
        GetTokenInformation(token, kind, nullptr, 0, &size);
        std::vector<unsigned char> information(size);
        if (size == 0 || !GetTokenInformation(token, kind, information.data(), size, &size)) {
            continue;
        }
        const PSID own = kind == TokenUser
                             ? reinterpret_cast<TOKEN_USER*>(information.data())->User.Sid
                             : reinterpret_cast<TOKEN_OWNER*>(information.data())->Owner;
        ours = ours || EqualSid(sid, own);
    }
    CloseHandle(token);
    return ours;
}

}  // namespace

bool owned_by_running_user(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const bool ours = owner != nullptr && is_running_user(owner);
    LocalFree(descriptor);
    return ours;
}

DWORD attributes_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileInformationByHandle(file, &information) ? information.dwFileAttributes
                                                          : INVALID_FILE_ATTRIBUTES;
}

HANDLE open_entry(const std::wstring& path, DWORD access) {
    return CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool delete_through(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

std::wstring joined(const std::wstring& folder, const std::wstring& name) {
    const bool separated = !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/' ||
                                               folder.back() == L':');
    return separated ? folder + name : folder + L"\\" + name;
}

std::wstring folder_of(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        return L".";
    }
    const bool root = separator == 0 || path[separator - 1] == L':';
    return path.substr(0, root ? separator + 1 : separator);
}

std::wstring place_of(const HeldFolder& folder) {
    return folder_of(system_path(folder.path));
}

bool file_identity(HANDLE file, std::uint64_t& volume, std::uint64_t& id) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) {
        return false;
    }
    volume = information.dwVolumeSerialNumber;
    id = static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    return true;
}
