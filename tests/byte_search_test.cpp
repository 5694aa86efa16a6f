// The block- and word-at-a-time searches find what a byte-by-byte search finds, wherever in a
// block or word the byte lies, whatever lies beside it (UTF-8's high bytes, DEL, every control
// character).

#include "tool_runner/byte_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::size_t naive_line_end(std::string_view text, std::size_t from) {
    while (from < text.size() && text[from] != '\n' && text[from] != '\r') {
        ++from;
    }
    return from;
}

std::size_t naive_control(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && static_cast<unsigned char>(text[at]) >= 0x20 &&
           static_cast<unsigned char>(text[at]) != 0x7F) {
        ++at;
    }
    return at;
}

}  // namespace

TEST(ByteSearch, FindsWhatAByteByByteSearchFinds) {
    std::mt19937 engine(7);
    const auto random = [&engine] { return static_cast<std::size_t>(engine()); };
    // Mostly printable bytes, some of them high; now and then one of those searched for.
    const std::string rare = std::string("\n\r\t\x7F\x01\x1F", 6) + '\0';
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 40, 'x');
        for (char& c : text) {
            const std::size_t roll = random() % 100;
            c = roll < 3    ? rare[random() % rare.size()]
                : roll < 20 ? static_cast<char>(0x80 + random() % 0x80)
                            : static_cast<char>(0x20 + random() % 0x5F);
        }
        const std::size_t from = text.empty() ? 0 : random() % (text.size() + 1);
        ASSERT_EQ(find_line_end(text, from), naive_line_end(text, from)) << round;
        ASSERT_EQ(find_control_character(text), naive_control(text)) << round;
    }
    EXPECT_EQ(find_line_end("", 0), 0u);
    EXPECT_EQ(find_control_character("\x80\xFF\x20~"), 4u);
}

// A word is found wherever it stands, also where the byte it is searched by stands in most lines
// of the text (a flood of "over and over" and a word with a 'v'), at either end of a block.
TEST(ByteSearch, HoldsTextFindsWhatAPlainSearchFinds) {
    std::mt19937 engine(11);
    const auto random = [&engine] { return static_cast<std::size_t>(engine()); };
    const std::string words[] = {
        "could not remove invalid output image", ": info: ", "v", "error:", "vv", "over and"};
    const std::string pieces[] = {"over and over ",
                                  "v",
                                  "in",
                                  "valid ",
                                  "error",
                                  ":",
                                  " ",
                                  "could not remove invalid output imag",
                                  "e"};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const std::size_t count = random() % 120;
        for (std::size_t piece = 0; piece < count; ++piece) {
            text += pieces[random() % std::size(pieces)];
        }
        for (const std::string& word : words) {
            ASSERT_EQ(holds_text(text, word), text.find(word) != std::string::npos)
                << round << ": " << word << " in " << text;
        }
    }
    const std::string dense(5000, 'v');
    EXPECT_FALSE(holds_text(dense, "could not remove invalid output image"));
    EXPECT_TRUE(holds_text(dense + "could not remove invalid output image",
                           "could not remove invalid output image"));
    EXPECT_TRUE(holds_text(dense, "vvv"));
}
