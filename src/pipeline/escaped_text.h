#pragma once

#include <optional>
#include <string>

// Values written into a line of a small text file of ours: backslashes and control characters
// escaped ("\\", "\xNN"), so that no value can break its line or a field separator.
std::string escaped(const std::string& value);

// The value again; nothing where the text holds an escape we never write.
std::optional<std::string> unescaped(const std::string& text);
