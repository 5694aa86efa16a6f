// A command line split into arguments by the Microsoft C runtime's rules.

#include "tool_runner/command_line_split.h"

namespace {

bool is_separator(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> split_command_line(const std::string& command_line) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    const std::size_t length = command_line.size();
    while (true) {
        while (i < length && is_separator(command_line[i])) {
            ++i;
        }
        if (i == length) {
            return arguments;
        }
        std::string argument;
        bool quoted = false;
        // A bare "" still enters this loop, so it yields an empty argument rather than none.
        while (i < length && (quoted || !is_separator(command_line[i]))) {
            std::size_t backslashes = 0;
            while (i < length && command_line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < length && command_line[i] == '"') {
                // Three backslashes and a quote give one backslash and a literal quote.
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument += '"';
                } else if (quoted && i + 1 < length && command_line[i + 1] == '"') {
                    // "" inside a quoted part is a literal quote.
                    argument += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                argument.append(backslashes, '\\');
                // A separator outside quotes is left unconsumed here, so that it ends the
                // argument.
                if (i < length && (quoted || !is_separator(command_line[i]))) {
                    argument += command_line[i];
                    ++i;
                }
            }
        }
        arguments.push_back(std::move(argument));
    }
}
