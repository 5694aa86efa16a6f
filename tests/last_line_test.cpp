#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_runner/last_line.h"

TEST(LastLine, KeepsTheLastNonEmptyLineCleanAndShort) {
    const std::string x199(199, 'x');
    const struct {
        std::vector<std::string> chunks;
        std::string line;
    } cases[] = {
        {{}, ""},
        {{"first\nsecond\n"}, "second"},
        {{"first\nunfinished"}, "unfinished"},
        {{"reason\n\n   \n\r\n"}, "reason"},
        {{"windows\r\nends\r\n"}, "ends"},
        {{"  padded  \n"}, "padded"},
        {{"tab\there\x01\x7f bell\a\n"}, "tabhere bell"},
        {{"hel", "lo\nwor", "ld"}, "world"},
        {{std::string(300, 'y') + "\n"}, std::string(200, 'y')},
        // Cut at 200 bytes, never inside a character.
        {{x199 + "é\n"}, x199},
        {{x199.substr(1) + "é\n"}, x199.substr(1) + "é"},
        {{x199.substr(1) + "日\n"}, x199.substr(1)},
        {{x199.substr(2) + "日\n"}, x199.substr(2) + "日"},
    };
    for (const auto& c : cases) {
        LastLine last;
        for (const std::string& chunk : c.chunks) {
            feed_last_line(last, chunk);
        }
        EXPECT_EQ(last_line_text(last), c.line) << (c.chunks.empty() ? "" : c.chunks[0]);
    }
}
