// Byte searches a word at a time: for each of its eight bytes, whether it is one of those looked
// for, by the carries of a subtraction (the well-known "has a zero byte" test).

#include "tool_runner/byte_search.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint64_t ones = 0x0101010101010101u;
constexpr std::uint64_t highs = 0x8080808080808080u;

// A word with the high bit set in (at least) the bytes of w that are zero; none where none is.
constexpr std::uint64_t zero_bytes(std::uint64_t w) {
    return (w - ones) & ~w & highs;
}

// The same for the bytes below n (n at most 0x80).
constexpr std::uint64_t bytes_below(std::uint64_t w, std::uint64_t n) {
    return (w - ones * n) & ~w & highs;
}

std::uint64_t word_at(std::string_view text, std::size_t at) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof word);
    return word;
}

template <typename IsWanted, typename WordHasWanted>
std::size_t find_first(std::string_view text, std::size_t at, IsWanted is_wanted,
                       WordHasWanted word_has_wanted) {
    // Whole words while none of their bytes is wanted; the word that holds one, byte by byte.
    while (at + sizeof(std::uint64_t) <= text.size() && !word_has_wanted(word_at(text, at))) {
        at += sizeof(std::uint64_t);
    }
    while (at < text.size() && !is_wanted(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    return at;
}

}  // namespace

std::size_t find_line_end(std::string_view text, std::size_t from) {
    return find_first(
        text, from, [](unsigned char c) { return c == '\n' || c == '\r'; },
        [](std::uint64_t w) {
            return (zero_bytes(w ^ (ones * '\n')) | zero_bytes(w ^ (ones * '\r'))) != 0;
        });
}

std::size_t find_control_character(std::string_view text) {
    return find_first(
        text, 0, [](unsigned char c) { return c < 0x20 || c == 0x7F; },
        [](std::uint64_t w) {
            return (bytes_below(w, 0x20) | zero_bytes(w ^ (ones * 0x7F))) != 0;
        });
}
