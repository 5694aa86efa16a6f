// Byte searches sixteen bytes at a time where the processor compares them at once (SSE2, which
// every x86-64 processor has), then a word at a time: for each of its eight bytes, whether it is
// one of those looked for, by the carries of a subtraction (the well-known "has a zero byte"
// test).

#include "tool_runner/byte_search.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
using Block = __m128i;
constexpr std::size_t block_size = sizeof(Block);

Block block_at(std::string_view text, std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const Block*>(text.data() + at));
}

// Bit i set where the block's byte i is a line end.
unsigned line_ends_in(Block block) {
    const Block ends = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n')),
                                    _mm_cmpeq_epi8(block, _mm_set1_epi8('\r')));
    return static_cast<unsigned>(_mm_movemask_epi8(ends));
}

// Bit i set where the block's byte i is below 0x20 (no larger than its minimum with 0x1F) or 0x7F.
unsigned control_characters_in(Block block) {
    const Block below_space = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(below_space, _mm_cmpeq_epi8(block, _mm_set1_epi8(0x7F)))));
}

// Whole blocks while none of their bytes is wanted; where one is, its place.
template <typename WantedInBlock>
std::size_t find_in_blocks(std::string_view text, std::size_t& at, WantedInBlock wanted_in) {
    for (; at + block_size <= text.size(); at += block_size) {
        if (const unsigned wanted = wanted_in(block_at(text, at)); wanted != 0) {
            return at + static_cast<std::size_t>(__builtin_ctz(wanted));
        }
    }
    return std::string_view::npos;
}
#endif

// Where in a word its two rarest bytes stand, the second another byte than the first where the
// word has one (punctuation first, then letters from the least common): a text full of colons
// has one in each line, and a word of two colons would be looked at in every line of it. Both
// its last where the word has one byte, or where no byte of it is in the list.
struct Anchors {
    std::size_t rarest;
    std::size_t next_rarest;
};

Anchors anchors_of(std::string_view word) {
    constexpr std::string_view rarest_first = ":\"()-.zqxjkvbpygfwmucldrhsnioate";
    const std::size_t last = word.size() - 1;
    std::size_t rarest = std::string_view::npos;
    for (const char candidate : rarest_first) {
        if (const std::size_t at = word.find(candidate); at != std::string_view::npos) {
            if (rarest == std::string_view::npos) {
                rarest = at;
            } else {
                return Anchors{rarest, at};
            }
        }
    }
    if (rarest == std::string_view::npos) {
        return Anchors{last, last};
    }
    return Anchors{rarest, rarest == last ? 0 : last};
}

// Whether the word starts at any place from `from` on, each place ruled out at once where the
// word's two rarest bytes are not where the word has them.
bool holds_by_anchors(std::string_view text, std::string_view word, Anchors anchors,
                      std::size_t from) {
#if defined(__SSE2__)
    const Block rarest = _mm_set1_epi8(word[anchors.rarest]);
    const Block next_rarest = _mm_set1_epi8(word[anchors.next_rarest]);
    const std::size_t furthest = std::max(anchors.rarest, anchors.next_rarest);
    for (; from + furthest + block_size <= text.size(); from += block_size) {
        unsigned places = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
            _mm_cmpeq_epi8(block_at(text, from + anchors.rarest), rarest),
            _mm_cmpeq_epi8(block_at(text, from + anchors.next_rarest), next_rarest))));
        for (; places != 0; places &= places - 1) {
            const std::size_t at = from + static_cast<std::size_t>(__builtin_ctz(places));
            if (text.compare(at, word.size(), word) == 0) {
                return true;
            }
        }
    }
#else
    (void)anchors;
#endif
    return text.find(word, from) != std::string_view::npos;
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
#if defined(__SSE2__)
    if (const std::size_t found = find_in_blocks(text, from, line_ends_in);
        found != std::string_view::npos) {
        return found;
    }
#endif
    return find_first(
        text, from, [](unsigned char c) { return c == '\n' || c == '\r'; },
        [](std::uint64_t w) {
            return (zero_bytes(w ^ (ones * '\n')) | zero_bytes(w ^ (ones * '\r'))) != 0;
        });
}

std::size_t find_control_character(std::string_view text) {
    std::size_t from = 0;
#if defined(__SSE2__)
    if (const std::size_t found = find_in_blocks(text, from, control_characters_in);
        found != std::string_view::npos) {
        return found;
    }
#endif
    return find_first(
        text, from, [](unsigned char c) { return c < 0x20 || c == 0x7F; },
        [](std::uint64_t w) {
            return (bytes_below(w, 0x20) | zero_bytes(w ^ (ones * 0x7F))) != 0;
        });
}

bool holds_text(std::string_view text, std::string_view word) {
    const Anchors anchors = anchors_of(word);
    const std::size_t anchor = anchors.rarest;
    // After this many places of the rarest byte, one in fewer than this many bytes: it stands too
    // often for a search of its own (a text that says "over and over" and a word with a 'v').
    constexpr std::size_t places_before_judging = 16;
    constexpr std::size_t bytes_per_sparse_place = 256;
    std::size_t places = 0;
    for (std::size_t at = text.find(word[anchor], anchor); at != std::string_view::npos;
         at = text.find(word[anchor], at + 1)) {
        const std::size_t start = at - anchor;
        if (start + word.size() <= text.size() && text[start] == word[0] &&
            text.substr(start, word.size()) == word) {
            return true;
        }
        if (++places == places_before_judging && at < places * bytes_per_sparse_place) {
            return holds_by_anchors(text, word, anchors, start + 1);
        }
    }
    return false;
}
