#pragma once

#include <optional>
#include <string>

// The OMP_NUM_THREADS the host gave the program, as a whole number from 1, read before the
// program sets its own for its tools; nothing where it gave none, or none that reads so ("4,2",
// OpenMP's nested form, reads as its first level, 4).
std::optional<unsigned> host_thread_setting();

// The whole number from 1 that the text begins with, before any comma; nothing otherwise.
std::optional<unsigned> thread_setting_of(const std::string& text);
