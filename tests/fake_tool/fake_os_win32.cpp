// The stand-in tool's system calls on Windows, as Hugin's Windows builds of the tools make them: a
// narrow main whose arguments arrive in the system's ANSI code page.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "fake_os.h"

namespace {

std::wstring to_wide(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    wide.resize(static_cast<std::size_t>(
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                            static_cast<int>(wide.size()))));
    return wide;
}

std::string to_utf8(const wchar_t* wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();  // the terminator
    return text;
}

std::FILE* open_file(const std::string& path, const wchar_t* mode) {
    return _wfopen(to_wide(path).c_str(), mode);
}

// Written since the last wait: the stacker needs longer to read a flood.
std::size_t unread_estimate = 0;

}  // namespace

std::vector<std::string> tool_arguments(int argc, char** argv) {
    // As the real tools take them: the C runtime's narrow copy, in the system's ANSI code page,
    // where a character the code page lacks has become a look-alike or "?". Kept here in UTF-8,
    // which every later call of ours turns into the same file name the narrow calls of a real
    // tool would open.
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        const int size = MultiByteToWideChar(CP_ACP, 0, argv[i], -1, nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
        MultiByteToWideChar(CP_ACP, 0, argv[i], -1, wide.data(), size);
        arguments.push_back(to_utf8(wide.c_str()));
    }
    return arguments;
}

std::string path_as_known(const std::string& path) {
    return path;
}

std::string raw_command_line() {
    return to_utf8(GetCommandLineW());
}

std::string read_file(const std::string& path) {
    std::string content;
    if (std::FILE* file = open_file(path, L"rb")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            content.append(buffer, got);
        }
        std::fclose(file);
    }
    return content;
}

void write_file(const std::string& path, const std::string& content) {
    if (std::FILE* file = open_file(path, L"wb")) {
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }
}

bool rename_path(const std::string& from, const std::string& to) {
    return MoveFileW(to_wide(from).c_str(), to_wide(to).c_str()) != 0;
}

void append_file(const std::string& path, const std::string& content) {
    std::FILE* file = open_file(path, L"ab");
    if (file == nullptr || std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
        std::exit(2);
    }
    std::fclose(file);
}

void write_output(const std::string& text) {
    unread_estimate += text.size();
    DWORD wrote = 0;
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                   &wrote, nullptr)) {
        std::exit(3);
    }
}

void wait_until_read() {
    // The write end of an anonymous pipe cannot be asked how much it holds. The stacker reads at
    // least every 50 ms, and scans a megabyte in well under half a second.
    pause_ms(150 + static_cast<long>(unread_estimate / 2000));
    unread_estimate = 0;
}

void pause_ms(long milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

std::string inherited_handle_target() {
    const char* value = std::getenv("FOCUS_STACKER_TEST_HANDLE");
    if (value == nullptr) {
        return "";
    }
    const auto handle = reinterpret_cast<HANDLE>(std::strtoull(value, nullptr, 10));
    wchar_t path[4096];
    const DWORD length = GetFinalPathNameByHandleW(handle, path, 4096, FILE_NAME_NORMALIZED);
    return length == 0 || length >= 4096 ? "" : to_utf8(path);
}

std::string open_descriptors() {
    return "";
}

std::string signal_state() {
    return "";
}

void start_sleeper(const std::string&) {}

void take_memory_in_group(const std::string&) {}

void kill_self() {
    TerminateProcess(GetCurrentProcess(), 1);
    std::abort();
}

void crash() {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(EXCEPTION_ACCESS_VIOLATION));
    std::abort();
}
