#pragma once

// The whole stack, from the inputs to the output.

#include <string>
#include <vector>

// Aligns the inputs, fuses them into output (in batches when the series is long), prints "100"
// and returns true. On a failure it writes the error line, prints no "100", leaves no
// intermediate image behind and returns false.
bool focus_stack(const std::string& program_path, const std::vector<std::string>& inputs,
                 const std::string& output, bool gpu);
