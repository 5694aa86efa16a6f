#include "image_files/image_header.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One directory entry as the tests state it; tiff() turns it into the twelve bytes of the file, in
// either byte order.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;  // 3 SHORT, 4 LONG
    std::uint32_t count;
    std::uint32_t value;  // or the offset of the values
};

// Writes the low size bytes of value at an offset. The string grows with zeros when the range lies
// past its end and is otherwise overwritten in place, so tests can both append data and patch a
// finished file.
void put(std::string& bytes, std::size_t at, std::uint32_t value, std::size_t size, bool little) {
    if (bytes.size() < at + size) {
        bytes.resize(at + size, '\0');
    }
    for (std::size_t i = 0; i < size; ++i) {
        // For 0x0102 in two bytes, little-endian shifts by 0 then 8 and writes 02 01; big-endian
        // shifts by 8 then 0 and writes 01 02.
        const std::size_t shift = 8 * (little ? i : size - 1 - i);
        bytes[at + i] = static_cast<char>((value >> shift) & 0xff);
    }
}

// A TIFF file's bytes: the header, pixel bytes standing in for the image, then the directory at
// its end (where writers put it), and anything given to put past it.
std::string tiff(bool little, const std::vector<Entry>& entries, std::size_t pixel_bytes = 100) {
    // The explicit length keeps the NUL inside the signature, where a plain C string would end.
    std::string bytes = little ? std::string("II*\0", 4) : std::string("MM\0*", 4);
    const std::size_t directory = 8 + pixel_bytes;
    put(bytes, 4, static_cast<std::uint32_t>(directory), 4, little);
    put(bytes, directory, static_cast<std::uint32_t>(entries.size()), 2, little);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The entries follow the two-byte count, twelve bytes apart: with 100 pixel bytes the
        // directory is at 108, the first entry at 110 and the second at 122.
        const std::size_t at = directory + 2 + 12 * i;
        const Entry& e = entries[i];
        put(bytes, at, e.tag, 2, little);
        put(bytes, at + 2, e.type, 2, little);
        put(bytes, at + 4, e.count, 4, little);
        // A single SHORT sits in the first two bytes of the value field.
        put(bytes, at + 8, e.value, e.type == 3 && e.count == 1 ? 2 : 4, little);
    }
    put(bytes, directory + 2 + 12 * entries.size(), 0, 4, little);  // no next directory
    return bytes;
}

// The callback holds a reference, so the string must outlive it.
ReadFilePart reader(const std::string& bytes) {
    return [&bytes](std::uint64_t offset, std::size_t size) {
        // substr throws for an offset past the end, hence the test first; a range that only runs
        // over the end comes back shorter than asked.
        return offset >= bytes.size() ? std::string() : bytes.substr(offset, size);
    };
}

}  // namespace

TEST(TiffShape, ReadsWidthHeightChannelsAndBitsInEitherByteOrder) {
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        // RGBA of 16 bits: the four BitsPerSample values lie elsewhere in the file.
        std::string bytes =
            tiff(little, {{256, 4, 1, 6000}, {257, 3, 1, 3375}, {258, 3, 4, 400}, {277, 3, 1, 4}});
        // Four SHORTs take eight bytes, too many for the four-byte value field, so the entry holds
        // the offset 400 instead. These writes also extend the file from 162 to 408 bytes.
        for (std::size_t i = 0; i < 4; ++i) {
            put(bytes, 400 + 2 * i, 16, 2, little);
        }
        const std::optional<ImageShape> shape = read_tiff_shape(reader(bytes));
        ASSERT_TRUE(shape);
        EXPECT_EQ(shape->width, 6000u);
        EXPECT_EQ(shape->height, 3375u);
        EXPECT_EQ(shape->channels, 4u);
        EXPECT_EQ(shape->bits, 16u);
    }
    // Grey of one bit per sample: the tags the format lets a writer leave out.
    const std::string grey = tiff(true, {{256, 3, 1, 640}, {257, 3, 1, 480}});
    const std::optional<ImageShape> shape = read_tiff_shape(reader(grey));
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->channels, 1u);
    EXPECT_EQ(shape->bits, 1u);
}

TEST(TiffShape, AnythingElseHasNoShape) {
    const std::string good = tiff(true, {{256, 3, 1, 640}, {257, 3, 1, 480}, {258, 3, 1, 8}});
    std::string no_width = tiff(true, {{257, 3, 1, 480}});
    // The whole file is 150 bytes; the 130 left end inside the second entry, just before its
    // value.
    std::string cut_directory = good.substr(0, good.size() - 20);
    std::string directory_past_the_end = good;
    put(directory_past_the_end, 4, 1u << 30, 4, true);
    std::string too_many_entries = good;
    // The entry count sits at 108, after 8 header and 100 pixel bytes. 60000 entries would need
    // 720000 bytes.
    put(too_many_entries, 108, 60000, 2, true);
    // Three SHORTs need six bytes, so the value is read as an offset, far past the end.
    std::string bits_elsewhere_past_the_end =
        tiff(true, {{256, 3, 1, 640}, {257, 3, 1, 480}, {258, 3, 3, 1u << 30}});
    for (const std::string& bytes :
         {std::string(), std::string("\xff\xd8\xff\xe0 a JPEG"), std::string("II*\0", 4),
          std::string("MM\0+\0\0\0\x10", 8), no_width, cut_directory, directory_past_the_end,
          too_many_entries, bits_elsewhere_past_the_end}) {
        EXPECT_FALSE(read_tiff_shape(reader(bytes))) << bytes.size() << " bytes";
    }
    // The undamaged file does parse, so the variants cut or patched from it fail because of their
    // damage.
    EXPECT_TRUE(read_tiff_shape(reader(good)));
}

TEST(TiffShape, AFileOfUnknownFormatIsTakenAsTheMostPixelsItsSizeCouldHold) {
    // 36000000 bytes at four channels of one byte each make 9000000 pixels, a square of 3000 by
    // 3000.
    const ImageShape shape = shape_from_file_size(4u * 3000 * 3000);
    EXPECT_EQ(shape.width, 3000u);
    EXPECT_EQ(shape.height, 3000u);
    EXPECT_EQ(shape.channels, 4u);
    EXPECT_EQ(shape.bits, 8u);
}

#ifndef _WIN32
namespace {

std::string read_whole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(file), {}};
}

}  // namespace

// Frames as cameras and ImageMagick write them: the shape from each format's own header, and
// from a TIFF whose first page is a thumbnail, the largest page's.
TEST(ImageShape, ReadsTheFramesOfEveryFormatUsersName) {
    if (std::system("convert -version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs ImageMagick";
    }
    // The process id keeps test processes running at the same time out of each other's folder.
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("image_shape_" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(folder);
    const struct {
        const char* name;
        const char* make;  // the ImageMagick command's options and output, after the input
        ImageShape shape;
    } cases[] = {
        {"baseline.jpg", "-quality 90", {640, 480, 3, 8}},
        {"progressive.jpg", "-interlace JPEG", {640, 480, 3, 8}},
        {"grey.jpg", "-colorspace Gray", {640, 480, 1, 8}},
        {"rgb.png", "-depth 8 -alpha off", {640, 480, 3, 8}},
        {"rgba16.png", "-depth 16 -alpha on", {640, 480, 4, 16}},
        {"strips.tif", "-depth 16", {640, 480, 3, 16}},
        {"tiles_big_endian.tif",
         "-depth 8 -define tiff:tile-geometry=64x64 -endian MSB",
         {640, 480, 3, 8}},
        {"bigtiff.tif", "TIFF64:", {640, 480, 3, 16}},
    };
    const std::string source = folder + "/source.png";
    ASSERT_EQ(
        std::system(("convert -size 640x480 plasma:fractal -seed 2 '" + source + "'").c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string make = c.make;
        // Options ending in a colon are a format prefix, which must join the path in one argument:
        // 'TIFF64:/folder/bigtiff.tif'. Others stand as separate words before the path.
        const bool prefix = make.back() == ':';
        const std::string path = folder + "/" + c.name;
        const std::string command = "convert '" + source + "' " +
                                    (prefix ? "'" + make + path + "'" : make + " '" + path + "'");
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::string bytes = read_whole(path);
        const std::optional<ImageShape> shape = read_image_shape(reader(bytes));
        ASSERT_TRUE(shape);
        EXPECT_EQ(shape->width, c.shape.width);
        EXPECT_EQ(shape->height, c.shape.height);
        EXPECT_EQ(shape->channels, c.shape.channels);
        EXPECT_EQ(shape->bits, c.shape.bits);
    }
    // A thumbnail first, then the frame.
    const std::string pages = folder + "/thumbnail_first.tif";
    // Pages are written in argument order, so a reader that stopped at the first page would report
    // 160 by 120.
    ASSERT_EQ(std::system(("convert \\( '" + source + "' -resize 160x120 \\) '" + source + "' '" +
                           pages + "'")
                              .c_str()),
              0);
    const std::string bytes = read_whole(pages);
    const std::optional<ImageShape> shape = read_image_shape(reader(bytes));
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->width, 640u);
    EXPECT_EQ(shape->height, 480u);
    // Not a header any reader knows, or one cut short: nothing.
    for (const std::string& unreadable : {std::string("BM6\0\0\0", 6), bytes.substr(0, 6),
                                          read_whole(folder + "/rgb.png").substr(0, 20),
                                          read_whole(folder + "/baseline.jpg").substr(0, 40)}) {
        // Six bytes of TIFF end within the directory's offset, and twenty bytes of PNG end after
        // the width, before the height.
        EXPECT_FALSE(read_image_shape(reader(unreadable)));
    }
    std::filesystem::remove_all(folder);
}
#endif
