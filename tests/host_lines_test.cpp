#include "tool_runner/host_lines.h"

#include <gtest/gtest.h>

namespace {

// One error stays one line, whatever a path holds that some reader takes for a line end.
TEST(PrintablePath, EveryLineBreakIsWrittenOutAndAllElseKept) {
    const struct {
        std::string path;
        std::string printed;
    } cases[] = {
        {"/shots/ä Ω 1.tif", "/shots/ä Ω 1.tif"},
        {"C:\\shots\\x.tif", "C:\\shots\\x.tif"},
        {"a\nb\rc\td", "a\\nb\\rc\\x09d"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"next\xc2\x85line", "next\\u0085line"},
        {"line\xe2\x80\xa8paragraph\xe2\x80\xa9", "line\\u2028paragraph\\u2029"},
        {"\xe2\x80\xa6 ellipsis, \xc2\xa0 no-break space",
         "\xe2\x80\xa6 ellipsis, \xc2\xa0 no-break space"},
        {"cut short \xe2\x80", "cut short \xe2\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable_path(c.path), c.printed) << c.printed;
    }
}

}  // namespace
