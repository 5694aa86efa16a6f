#include "image_files/image_completeness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The closure holds its own copy of the bytes, so it may outlive the argument. A read at or past
// the end gives an empty string, since substr throws for an offset beyond the size; one that
// crosses the end comes back short: offset 8, size 4 in 10 bytes gives 2.
ReadFilePart reader_of(const std::string& bytes) {
    return [bytes](std::uint64_t offset, std::size_t size) {
        return offset >= bytes.size() ? std::string() : bytes.substr(offset, size);
    };
}

ImageCompleteness check(const std::string& bytes) {
    return check_image_completeness(reader_of(bytes), bytes.size());
}

// Images as ImageMagick writes them (the fuser writes through the same libraries), whole and cut
// short as a full disk cuts them.
TEST(ImageCompleteness, WholeImagesPassAndImagesCutShortDoNot) {
#ifdef _WIN32
    GTEST_SKIP() << "makes its images with ImageMagick";
#else
    if (std::system("convert -version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs ImageMagick";
    }
    // The process id keeps test processes running at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("image_completeness_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const struct {
        const char* name;
        const char* options;
    } formats[] = {
        {"strips.tif", "-compress lzw"},
        {"tiles.tif", "-define tiff:tile-geometry=64x64 -depth 16"},
        {"big_endian.tif", "-endian MSB -compress none"},
        {
            "bigtiff.tif",
            "-compress zip",
        },
        {"image.png", "-depth 16"},
        {"image.jpg", "-quality 90"},
        {"progressive.jpg", "-interlace JPEG"},
    };
    for (const auto& format : formats) {
        SCOPED_TRACE(format.name);
        // The .tif extension alone would give a classic TIFF; the prefix makes ImageMagick write
        // the 64-bit variant.
        const std::string prefix = std::string(format.name) == "bigtiff.tif" ? "TIFF64:" : "";
        const std::string path = (folder / format.name).string();
        const std::string make = "convert -size 300x200 plasma:fractal -seed 1 " +
                                 std::string(format.options) + " '" + prefix + path + "'";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        std::ifstream file(path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), {}};
        // The fixed cuts below need a longer file: substr(0, 100) of a 90-byte image would be the
        // whole image.
        ASSERT_GT(bytes.size(), 1000u);

        EXPECT_EQ(check(bytes), ImageCompleteness::whole);
        // For 1000 bytes the cuts keep 999, 750, 500, 100 and 16. Even the shortest must still be
        // recognised as its format, or the verdict would be unknown_format.
        for (const std::size_t kept : {bytes.size() - 1, bytes.size() * 3 / 4, bytes.size() / 2,
                                       std::size_t{100}, std::size_t{16}}) {
            EXPECT_EQ(check(bytes.substr(0, kept)), ImageCompleteness::incomplete) << kept;
        }
    }
    // One byte of a PNG's image data changed: its chunk's CRC no longer holds.
    std::ifstream png((folder / "image.png").string(), std::ios::binary);
    std::string changed{std::istreambuf_iterator<char>(png), {}};
    // Flipping one bit guarantees a different byte while the length stays the same, so no size
    // check can notice it.
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x40);
    EXPECT_EQ(check(changed), ImageCompleteness::incomplete);
    std::filesystem::remove_all(folder);
#endif
}

// Every other format the fuser writes, as it writes them: whole, and cut short anywhere.
TEST(ImageCompleteness, EveryFormatTheFuserWritesIsCheckedWhole) {
#ifdef _WIN32
    GTEST_SKIP() << "makes its images with ImageMagick and enfuse";
#else
    if (std::system("convert -version >/dev/null 2>&1 && enfuse -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs ImageMagick and enfuse";
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("fused_formats_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string frame = (folder / "frame.tif").string();
    // A row of 97 RGB pixels takes 291 bytes, a multiple of neither two nor four, so formats that
    // pad their rows have padding to be counted.
    ASSERT_EQ(std::system(
                  ("convert -size 97x61 plasma:fractal -seed 3 -depth 8 '" + frame + "'").c_str()),
              0);
    const struct {
        const char* name;
        const char* options;
        std::size_t slack;  // bytes after the end of what the header describes
    } formats[] = {
        {"fused.bmp", "", 0},
        {"fused.ppm", "", 0},
        {"fused.pgm", "", 0},
        {"fused.gif", "", 0},
        {"fused.xv", "", 0},
        {"fused.exr", "", 0},
        {"fused.hdr", "-d r32", 0},
        // The raster writer adds a row that its header does not count.
        {"fused.ras", "", 97 * 3},
    };
    for (const auto& format : formats) {
        SCOPED_TRACE(format.name);
        const std::string path = (folder / format.name).string();
        const std::string fuse = "enfuse " + std::string(format.options) + " -o '" + path + "' '" +
                                 frame + "' '" + frame + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(fuse.c_str()), 0) << fuse;
        std::ifstream file(path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), {}};
        ASSERT_GT(bytes.size(), 1000u);

        EXPECT_EQ(check(bytes), ImageCompleteness::whole);
        // Cuts are measured from the end of what the header describes. For the raster file, losing
        // just the last of its 291 extra bytes would leave a complete image.
        const std::size_t described = bytes.size() - format.slack;
        for (const std::size_t kept : {described - 1, described - 7, described * 3 / 4,
                                       described / 2, std::size_t{100}, std::size_t{16}}) {
            EXPECT_EQ(check(bytes.substr(0, kept)), ImageCompleteness::incomplete) << kept;
        }
    }
    std::filesystem::remove_all(folder);
#endif
}

// The plain (text) forms of PBM, PGM and PPM, whole and short of samples.
TEST(ImageCompleteness, PlainNetpbmImagesCountTheirSamples) {
    // Plain PBM digits need no space between them, so "010" is three samples: 3 x 2 needs six, and
    // "010", "11" gives five. Raw P6 at 2 x 2 needs 12 bytes with a maximum of 255, but 24 with
    // 65535, where a sample takes two bytes.
    const struct {
        std::string bytes;
        ImageCompleteness completeness;
    } cases[] = {
        {"P1\n# a comment\n3 2\n010\n1 1 1\n", ImageCompleteness::whole},
        {"P1\n3 2\n010\n11", ImageCompleteness::incomplete},
        {"P2 2 2 65535 0 65535 12 7", ImageCompleteness::whole},
        {"P3\n1 2\n255\n1 2 3 4 5", ImageCompleteness::incomplete},
        {"P6\n2 2\n255\n" + std::string(12, 'x'), ImageCompleteness::whole},
        {"P6\n2 2\n65535\n" + std::string(12, 'x'), ImageCompleteness::incomplete},
        {"P6\n2 2\n", ImageCompleteness::incomplete},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.bytes), c.completeness) << c.bytes;
    }
}

TEST(ImageCompleteness, OtherFormatsCannotBeChecked) {
    // The explicit length keeps the zero bytes, at which the literal would otherwise end. Empty
    // input and a lone "II" are too short to identify, so they count as unknown, not incomplete.
    for (const std::string& bytes : {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), std::string(),
                                     std::string("II"), std::string("P7\nWIDTH 2\n")}) {
        EXPECT_EQ(check(bytes), ImageCompleteness::unknown_format) << bytes;
    }
}

}  // namespace
