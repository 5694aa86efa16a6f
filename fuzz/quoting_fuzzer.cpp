// Quoting and splitting undo each other for any arguments without a NUL byte: one argument, and
// a list of them joined into a command line the way the tool command lines are built.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/command_lines.h"
#include "tool_runner/command_line_split.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // NUL separates the arguments, as it is the one byte an argument cannot hold.
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.emplace_back();
        } else {
            arguments.back() += static_cast<char>(data[i]);
        }
    }
    std::string line;
    for (const std::string& argument : arguments) {
        if (split_command_line(quote_argument(argument)) != std::vector<std::string>{argument}) {
            std::abort();
        }
        line += quote_argument(argument) + " ";
    }
    if (split_command_line(line) != arguments) {
        std::abort();
    }
    return 0;
}
