#pragma once

// Windows only: the one place where the program's narrow strings become the UTF-16 the system
// calls take, and back.

#include <optional>
#include <string>

// From the ANSI code page: the one the C runtime used to build argv from the command line (UTF-8
// where the system honours the program's manifest). Bytes that do not map are replaced.
std::wstring from_ansi(const std::string& text);

std::string to_utf8(const std::wstring& text);

// To the ANSI code page; characters it lacks become look-alikes or "?".
std::string to_ansi(const std::wstring& text);

// To the ANSI code page, when every character has its place there; nothing otherwise.
std::optional<std::string> ansi_exactly(const std::wstring& text);

// The code page of the system's narrow programs, the tools among them: the system's ANSI code
// page, which is not this program's where the manifest makes this one UTF-8.
unsigned tools_code_page();

// Whether the text reaches a tool exactly: the tools' code page holds every character of it, none
// to be replaced by a look-alike or "?".
bool tools_take_text_exactly(const std::wstring& text);

// Text that a tool wrote (in tools_code_page()), in this program's ANSI code page.
std::string from_tools_text(const std::string& text);

// The path from the root, as the system would take it (the path itself where it cannot tell).
std::wstring full_path(const std::wstring& path);

// A path for the wide file functions: from_ansi, and past the classic length limit in the
// "\\?\" form, which no limit applies to (it must be absolute and take no "/" or "..", so the
// path is made full first).
std::wstring system_path(const std::string& path);
