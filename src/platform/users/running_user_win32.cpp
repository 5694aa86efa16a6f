// The running user on Windows.

#include <windows.h>

// After windows.h, which it needs.
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/users/running_user.h"
#include "platform/windows_text/windows_text.h"

std::string private_runtime_folder() {
    return "";
}

std::string user_tag() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return "";
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> information(size);
    std::string tag;
    LPWSTR text = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, information.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(information.data())->User.Sid,
                               &text)) {
        tag = to_ansi(text);
        LocalFree(text);
    }
    CloseHandle(token);
    return tag;
}
