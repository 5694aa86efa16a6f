#pragma once

#include <string>
#include <vector>

// Splits a command line into arguments by the rules Windows programs use (those of the Microsoft
// C runtime): white space separates arguments outside double quotes; 2n backslashes before a
// double quote give n backslashes and the quote opens or closes a quoted part; 2n+1 backslashes
// before a double quote give n backslashes and a literal quote; other backslashes are literal.
// The tool command lines are built for Windows, so on other systems this turns them back into
// the argument list the tool would have received there.
std::vector<std::string> split_command_line(const std::string& command_line);
