#pragma once

#include <string>

// What the program says to a person: how to call it, and its version.
std::string usage_text();
std::string version_text();
