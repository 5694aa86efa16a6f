// The least a Windows host can do with a tool's console output, for the benchmarks: runs the
// command line after its own program name with standard output and standard error on one
// anonymous pipe, drains it with 64 KiB reads and throws the bytes away, and ends with the
// tool's exit code.

#include <windows.h>

#include <vector>

int wmain() {
    // The command line after our own program name, as Windows passed it.
    wchar_t* rest = GetCommandLineW();
    const bool quoted = *rest == L'"';
    for (++rest; *rest != L'\0' && (quoted ? *rest != L'"' : *rest != L' '); ++rest) {
    }
    if (quoted && *rest == L'"') {
        ++rest;
    }
    while (*rest == L' ' || *rest == L'\t') {
        ++rest;
    }
    std::vector<wchar_t> command_line(rest, rest + wcslen(rest) + 1);

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 1 << 20)) {
        return 120;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
        return 121;
    }
    CloseHandle(write_end);
    std::vector<char> buffer(64 * 1024);
    DWORD got = 0;
    while (ReadFile(read_end, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
           got > 0) {
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    return static_cast<int>(exit_code);
}
