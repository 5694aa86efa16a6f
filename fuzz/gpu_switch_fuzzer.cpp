// The GPU switch reads as on exactly when, after white space, the text starts with a decimal
// number whose value is 1, and never fails on any text.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "front_end/arguments.h"

namespace {

bool reads_as_one(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t digits_start = i;
    bool above_one = false;
    bool any_nonzero = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (any_nonzero) {
            above_one = true;  // a second significant digit
        }
        if (text[i] != '0') {
            above_one = above_one || text[i] != '1';
            any_nonzero = true;
        }
    }
    return i > digits_start && any_nonzero && !above_one && !negative;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (read_gpu_switch(text) != reads_as_one(text)) {
        std::abort();
    }
    return 0;
}
