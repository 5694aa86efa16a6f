#include "pipeline/image_completeness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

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
        const std::string prefix = std::string(format.name) == "bigtiff.tif" ? "TIFF64:" : "";
        const std::string path = (folder / format.name).string();
        const std::string make = "convert -size 300x200 plasma:fractal -seed 1 " +
                                 std::string(format.options) + " '" + prefix + path + "'";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        std::ifstream file(path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), {}};
        ASSERT_GT(bytes.size(), 1000u);

        EXPECT_EQ(check(bytes), ImageCompleteness::whole);
        for (const std::size_t kept : {bytes.size() - 1, bytes.size() * 3 / 4, bytes.size() / 2,
                                       std::size_t{100}, std::size_t{16}}) {
            EXPECT_EQ(check(bytes.substr(0, kept)), ImageCompleteness::incomplete) << kept;
        }
    }
    // One byte of a PNG's image data changed: its chunk's CRC no longer holds.
    std::ifstream png((folder / "image.png").string(), std::ios::binary);
    std::string changed{std::istreambuf_iterator<char>(png), {}};
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x40);
    EXPECT_EQ(check(changed), ImageCompleteness::incomplete);
    std::filesystem::remove_all(folder);
#endif
}

TEST(ImageCompleteness, OtherFormatsCannotBeChecked) {
    for (const std::string& bytes : {std::string("BM6\0\0\0", 6), std::string("P6\n2 2\n255\n"),
                                     std::string(), std::string("II")}) {
        EXPECT_EQ(check(bytes), ImageCompleteness::unknown_format) << bytes;
    }
}

}  // namespace
