#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_runner/last_line.h"

TEST(LastLine, KeepsTheLastNonEmptyLineCleanAndShort) {
    // One byte below the 200-byte limit, so the cases below can place a character exactly on it.
    // In UTF-8 "é" takes 2 bytes: 199 + 2 = 201 must drop it whole, while 198 + 2 = 200 keeps it.
    // "日" takes 3, so 198 + 3 is cut back to 198 and 197 + 3 fits.
    const std::string x199(199, 'x');
    const struct {
        // Pieces break anywhere, not just at line ends: "hel", "lo\nwor", "ld" must read as
        // "hello" and then "world".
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
        // A new one for each case, because it carries text from one feed to the next.
        LastLine last;
        for (const std::string& chunk : c.chunks) {
            feed_last_line(last, chunk);
        }
        // The empty case has no chunk 0 to print, hence the check before indexing.
        EXPECT_EQ(last_line_text(last), c.line) << (c.chunks.empty() ? "" : c.chunks[0]);
    }
}

// What the tools print when they fail, as they print it: the reason is the line that says why,
// never the notes after it; a paragraph the aligner wrapped is told whole (as far as fits).
TEST(LastLine, TheReasonIsTheLineThatSaysWhyNotTheNotesAfterIt) {
    const std::string wrapped =
        "After control points pruning reference images has no control points Optimizing field "
        "of view in this case results in undefined behaviour. Increase error distance (-t "
        "parameter), tweak cp detection parameters or don't optimize HFOV.";
    const struct {
        const char* what;
        std::string output;
        std::string reason;
    } cases[] = {
        {"enfuse, an extension it has no codec for",
         "enfuse: note: Enfuse will assume 300 dpi\n\nenfuse: error opening output file "
         "\"out.webp\";\nenfuse: \nPrecondition violation!\ndid not find a matching codec for "
         "the given file extension\n(./src/impex/codecmanager.cxx:270)\n\nenfuse: info: remove "
         "invalid output image \"out.webp\"\nenfuse: warning: could not remove invalid output "
         "image \"out.webp\": No such file or directory\n",
         "did not find a matching codec for the given file extension"},
        {"enfuse, an input that is no image",
         "enfuse: cannot process \"t.tif\"; not recognized as an image\nenfuse: info: possible "
         "causes:\nenfuse: info: - An underlying image-processing library does not understand "
         "the\nenfuse: info:   particular compression, sub-format, format extension, ...\n"
         "enfuse: info: - It really is not an image.  Honesty, huh?\n",
         "enfuse: cannot process \"t.tif\"; not recognized as an image"},
        {"enfuse, notes after its error",
         "enfuse: error: cannot write \"x.tif\"\nenfuse: info: remove invalid output image\n"
         "enfuse: note: freeing memory\nenfuse: warning: 3 images left\n",
         "enfuse: error: cannot write \"x.tif\""},
        {"the aligner, a reference frame without control points",
         "Ctrl points before pruning: 0, after: 0\n\nAfter control points pruning reference "
         "images has no control\r\npoints Optimizing field of view in this case results in "
         "undefined\r\nbehaviour. Increase error distance (-t parameter), tweak cp\r\ndetection "
         "parameters or don't optimize HFOV.\r\n\r\nExiting...\r\n",
         wrapped.substr(0, max_reason_bytes)},
        {"the aligner, an optimisation that failed",
         "No Feature Points\nBad params\nAn error occurred during optimization.\nTry adding "
         "\"-p debug.pto\" and checking output.\nExiting...\n",
         "An error occurred during optimization."},
        {"a tool's own lines are never joined",
         "enfuse: info: loading next image \"a very long name of an image that goes on.tif\" 2\n"
         "enfuse: info: loading next image \"b.tif\"\n",
         "enfuse: info: loading next image \"b.tif\""},
    };
    for (const auto& c : cases) {
        // In chunks of 7 bytes, as a pipe may deliver them, and whole, as one read takes it.
        for (const std::size_t chunk : {std::size_t{7}, c.output.size()}) {
            LastLine last;
            for (std::size_t at = 0; at < c.output.size(); at += chunk) {
                feed_last_line(last, std::string_view(c.output).substr(at, chunk));
            }
            EXPECT_EQ(last_line_text(last), c.reason) << c.what << ", in chunks of " << chunk;
        }
    }
}

// Near misses mark the edges of the rule: "Exiting..." is skipped but "Exiting... now" is kept,
// and a bracketed source position is skipped but "(see the manual)" is kept.
TEST(LastLine, OnlyCleanUpNotesAndPointersAreSkipped) {
    const struct {
        const char* line;
        // Decides for info and warning lines: "enfuse: info: loading next image" is kept while
        // this is false and skipped once it is true. An error line is kept even then.
        bool after_error;
        bool skipped;
    } cases[] = {
        {"Exiting...", false, true},
        {"Exiting... now", false, false},
        {"Try adding \"-p debug.pto\" and checking output.", false, true},
        {"enfuse: info: remove invalid output image \"a.tif\"", false, true},
        {"(./src/impex/codecmanager.cxx:270)", false, true},
        {"(see the manual)", false, false},
        {"enfuse:", false, true},
        {"enfuse: info: loading next image", false, false},
        {"enfuse: info: loading next image", true, true},
        {"enfuse: warning: no alpha channel", true, true},
        {"enfuse: error: out of disk", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_skipped_for_reason(c.line, c.after_error), c.skipped) << c.line;
    }
}
