#include "pipeline/command_lines.h"

#include <gtest/gtest.h>

#include "platform/files/path_queries.h"
#include "tool_runner/command_line_split.h"

TEST(QuoteArgument, EscapesOnlyWhatWindowsSplittingWouldBreak) {
    const struct {
        const char* argument;
        const char* quoted;
    } cases[] = {
        {"C:\\shots\\1.tif", "\"C:\\shots\\1.tif\""},
        {"with space.tif", "\"with space.tif\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"dir\\", "\"dir\\\\\""},
        {"dir\\\\", "\"dir\\\\\\\\\""},
        {"\\\\server\\share", "\"\\\\server\\share\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_argument(c.argument), c.quoted) << c.argument;
    }
}

// Before a quote, each pair of backslashes yields one; an odd one left over makes the quote
// literal. Three in a\\\"b give a\"b, while four in a\\\\"b c" give two and the quote opens a
// quoted stretch, which keeps the space. A doubled quote inside quotes stands for one quote. Empty
// quotes are an argument, but a blank line has none.
TEST(SplitCommandLine, FollowsTheWindowsRules) {
    using Args = std::vector<std::string>;
    const struct {
        const char* line;
        Args arguments;
    } cases[] = {
        {"\"a b c\" d e", {"a b c", "d", "e"}},
        {"\"ab\\\"c\" \"\\\\\" d", {"ab\"c", "\\", "d"}},
        {"a\\\\\\b d\"e f\"g h", {"a\\\\\\b", "de fg", "h"}},
        {"a\\\\\\\"b c d", {"a\\\"b", "c", "d"}},
        {"a\\\\\\\\\"b c\" d e", {"a\\\\b c", "d", "e"}},
        {"\"a\"\"b\" c", {"a\"b", "c"}},
        {"  lead\ttab  trail ", {"lead", "tab", "trail"}},
        {"\"\" x", {"", "x"}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_command_line(c.line), c.arguments) << c.line;
    }
}

// These arguments mix blanks, quotes, backslashes and text outside ASCII. Putting them all on one
// line also shows when a badly closed argument swallows its neighbour, as one ending in a
// backslash would if that were not doubled.
TEST(SplitCommandLine, UndoesQuotingForAnyArguments) {
    const std::vector<std::string> arguments = {
        "plain",
        "",
        " ",
        "two words",
        "tab\there",
        "quote\"inside",
        "\"",
        "\"\"",
        "\\",
        "\\\\",
        "ends\\",
        "ends\\\\",
        "\\\"",
        "a\\\\\"b",
        "C:\\dir\\file.tif",
        "new\nline",
        "ü ñ 日本.tif",
        "\"start",
        "end\"",
        "\\\\server\\share\\",
    };
    std::string line;
    for (const std::string& argument : arguments) {
        // The separating space follows the last argument too, and must not produce an extra empty
        // one when the line is split.
        line += quote_argument(argument) + " ";
    }
    EXPECT_EQ(split_command_line(line), arguments);
}

namespace {

// Where the tools are: joined to their folder by the system's separator.
const std::string separator = system_path_style() == PathStyle::windows ? "\\" : "/";

}  // namespace

TEST(CommandLines, AlignmentAsTheToolExpectsIt) {
    EXPECT_EQ(alignment_command_line("C:\\app", {"C:\\shots\\1.tif", "C:\\shots\\2.tif"},
                                     "C:\\shots/a", false),
              "\"C:\\app" + separator +
                  "align_image_stack\" -v --use-given-order -m -c 8 -C -g 20 -s 2 "
                  "-a \"C:\\shots/a\" \"C:\\shots\\1.tif\" \"C:\\shots\\2.tif\" ");
    // The last parameter adds --gpu right after -v and changes nothing else.
    EXPECT_EQ(alignment_command_line(".", {"x y.tif"}, "./a", true),
              "\"." + separator +
                  "align_image_stack\" -v --gpu --use-given-order -m -c 8 -C -g 20 -s 2 "
                  "-a \"./a\" \"x y.tif\" ");
}

TEST(CommandLines, FusionAsTheToolExpectsIt) {
    EXPECT_EQ(fusion_command_line("/opt/fs", {"/s/a0000.tif", "/s/a0001.tif"}, "/out/r \"1\".tif"),
              "\"/opt/fs" + separator +
                  "enfuse\" -v --exposure-weight=0.05 --saturation-weight=0.05 "
                  "--contrast-weight=1 --contrast-edge-scale=0.3:3.0:3 --hard-mask "
                  "-o \"/out/r \\\"1\\\".tif\" \"/s/a0000.tif\" \"/s/a0001.tif\" ");
    // A JPEG at quality 95, however its extension is spelt; every other format as the fuser
    // writes it.
    const struct {
        const char* output;
        // Carries its own trailing space, so that an empty value still leaves exactly one space
        // between --hard-mask and -o. Only the last extension decides: r.jpg.tif is no JPEG, and
        // neither is jpg, which has no dot.
        const char* options;
    } outputs[] = {
        {"r.jpg", "--compression=95 "},
        {"r.JPEG", "--compression=95 "},
        {"r.jpg.tif", ""},
        {"r.png", ""},
        {"jpg", ""},
    };
    for (const auto& o : outputs) {
        EXPECT_EQ(fusion_command_line("/opt/fs", {"a0000.tif"}, o.output),
                  "\"/opt/fs" + separator +
                      "enfuse\" -v --exposure-weight=0.05 --saturation-weight=0.05 "
                      "--contrast-weight=1 --contrast-edge-scale=0.3:3.0:3 --hard-mask " +
                      o.options + "-o \"" + o.output + "\" \"a0000.tif\" ")
            << o.output;
    }
}

// A name is a layer selection when it ends in ] and has a [ earlier in its last path component,
// even with nothing between them. Brackets followed by more text, as in y[0].tif, or in a folder's
// name, as in /a[b]/c.tif, leave it a file.
TEST(CommandLines, TheFuserTakesEveryNameButALayerSelectionAsAFile) {
    for (const char* name :
         {"shot.tif", "y[0].tif", "x.tif]", "x[1]y.tif", "[", "", "/a[b]/c.tif"}) {
        EXPECT_TRUE(fuser_reads_as_file(name)) << name;
    }
    for (const char* name : {"shot.tif[2]", "x.tif[]", "x.tif[a]", "/a/[b]"}) {
        EXPECT_FALSE(fuser_reads_as_file(name)) << name;
    }
}

// Only the first character of the whole path counts: a leading - or @ gets ./ in front, while
// /abs/-x.tif already starts harmlessly. An empty path stays empty rather than turning into the
// current folder.
TEST(CommandLines, FileNamesThatLookLikeOptionsNameTheSameFile) {
    const struct {
        const char* path;
        const char* argument;
    } cases[] = {
        {"-apwned", "\"./-apwned\""},
        {"--gpu", "\"./--gpu\""},
        {"-o", "\"./-o\""},
        {"-", "\"./-\""},
        {"-dir\\1.tif", "\"./-dir\\1.tif\""},
        {"a-b.tif", "\"a-b.tif\""},
        {"./-x.tif", "\"./-x.tif\""},
        {"/abs/-x.tif", "\"/abs/-x.tif\""},
        {"", "\"\""},
        // The fuser reads "@name" as a response file.
        {"@f0.tif", "\"./@f0.tif\""},
        {"@trip/fst-1/a0000.tif", "\"./@trip/fst-1/a0000.tif\""},
        {"trip@home.tif", "\"trip@home.tif\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_argument(c.path), c.argument) << c.path;
    }
    // Inputs, the alignment prefix and the fused output all need this treatment, since each stands
    // where an option could.
    EXPECT_EQ(alignment_command_line(".", {"-apwned", "b.tif"}, "-d/a", false),
              "\"." + separator +
                  "align_image_stack\" -v --use-given-order -m -c 8 -C -g 20 -s 2 "
                  "-a \"./-d/a\" \"./-apwned\" \"b.tif\" ");
    EXPECT_EQ(fusion_command_line(".", {"-o"}, "-out.tif"),
              "\"." + separator +
                  "enfuse\" -v --exposure-weight=0.05 --saturation-weight=0.05 "
                  "--contrast-weight=1 --contrast-edge-scale=0.3:3.0:3 --hard-mask "
                  "-o \"./-out.tif\" \"./-o\" ");
}
