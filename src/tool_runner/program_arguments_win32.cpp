// The program's own command line and standard streams on Windows: the arguments from the wide
// command line, checked against what the C runtime gave.

#include "tool_runner/program_arguments.h"

#include <windows.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include "platform/windows_text/windows_text.h"
#include "tool_runner/command_line_split.h"

namespace {

// The C runtime takes the program's path up to the closing quote, or else to the first blank,
// with no backslash rules; the other arguments follow the usual rules.
std::string after_program_path(const std::string& command_line) {
    std::size_t end = 0;
    if (!command_line.empty() && command_line[0] == '"') {
        end = command_line.find('"', 1);
        end = end == std::string::npos ? command_line.size() : end + 1;
    } else {
        end = command_line.find_first_of(" \t");
        end = end == std::string::npos ? command_line.size() : end;
    }
    return command_line.substr(end);
}

// The arguments as the caller passed them, in UTF-8, the program's path left out.
const std::vector<std::string>& passed_arguments() {
    static const std::vector<std::string> arguments =
        split_command_line(after_program_path(to_utf8(GetCommandLineW())));
    return arguments;
}

}  // namespace

bool argument_arrived_intact(int argc, const char* const* argv, int index) {
    const std::vector<std::string>& passed = passed_arguments();
    if (passed.size() != static_cast<std::size_t>(argc - 1)) {
        // Split otherwise than the runtime split it: nothing to compare with.
        return true;
    }
    return to_utf8(from_ansi(argv[index])) == passed[static_cast<std::size_t>(index - 1)];
}

std::string running_program_path() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return "";
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    // A folder whose name the code page cannot hold would become a look-alike, perhaps another
    // folder with other programs in it: only an exact name, or the short one, which is ASCII.
    if (std::optional<std::string> exact = ansi_exactly(path)) {
        return *exact;
    }
    std::wstring short_path(path.size() + 1, L'\0');
    const DWORD length =
        GetShortPathNameW(path.c_str(), short_path.data(), static_cast<DWORD>(short_path.size()));
    if (length == 0 || length >= short_path.size()) {
        return "";
    }
    short_path.resize(length);
    return ansi_exactly(short_path).value_or("");
}

bool standard_error_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void open_missing_standard_streams() {
    // The C runtime's streams for a handle that was missing at start-up cannot be reopened: the
    // program's own streams write to the device instead.
    const struct {
        DWORD handle;
        std::ostream& stream;
    } streams[] = {{STD_OUTPUT_HANDLE, std::cout}, {STD_ERROR_HANDLE, std::cerr}};
    for (const auto& standard : streams) {
        const HANDLE handle = GetStdHandle(standard.handle);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
            static std::ofstream null_devices[2];
            std::ofstream& null_device = null_devices[&standard.stream == &std::cout ? 0 : 1];
            null_device.open("NUL");
            standard.stream.rdbuf(null_device.rdbuf());
        }
    }
}
