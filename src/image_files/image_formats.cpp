// The formats that extensions name, and an image file's shape from its header.

#include "image_files/image_formats.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/files/path_queries.h"

namespace {

constexpr std::array<const char*, 15> fuser_extensions = {
    ".bmp", ".exr", ".gif", ".hdr", ".jpeg", ".jpg",  ".pbm", ".pgm",
    ".png", ".pnm", ".ppm", ".ras", ".tif",  ".tiff", ".xv",
};

constexpr std::array<const char*, 22> other_image_extensions = {
    ".webp", ".jp2", ".j2k", ".jxl", ".heic", ".heif", ".avif", ".psd", ".dng", ".cr2", ".cr3",
    ".crw",  ".nef", ".nrw", ".arw", ".orf",  ".rw2",  ".raf",  ".pef", ".srw", ".x3f", ".raw",
};

std::string lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

template <std::size_t size>
bool listed(const std::array<const char*, size>& list, const std::string& extension) {
    const std::string lower = lower_case(extension);
    return std::find(list.begin(), list.end(), lower) != list.end();
}

}  // namespace

bool fuser_writes_extension(const std::string& extension) {
    return listed(fuser_extensions, extension);
}

bool is_image_extension(const std::string& extension) {
    return fuser_writes_extension(extension) || listed(other_image_extensions, extension);
}

std::optional<ImageShape> image_file_shape(const std::string& path) {
    return read_image_shape([&path](std::uint64_t offset, std::size_t size) {
        return read_file_part(path, offset, size);
    });
}
