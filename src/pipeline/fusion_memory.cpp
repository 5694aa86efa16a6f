#include "pipeline/fusion_memory.h"

#include <algorithm>
#include <limits>

namespace {

constexpr std::uint64_t megabyte = 1 << 20;

// Fitted to the real enfuse 4.2 on aligned frames of focus series, 1600x900 to 6000x3375 pixels,
// 8 and 16 bits, 2 to 6 images (least squares, within 3 %; see the README): bytes.
constexpr std::uint64_t base_bytes = 17 * megabyte;
constexpr double working_bytes_per_pixel = 41.0;
// Per pixel of each image held: 8-bit and 16-bit samples (deeper ones counted twice the 16-bit).
constexpr double image_bytes_per_pixel_8 = 8.1;
constexpr double image_bytes_per_pixel_16 = 11.0;
// Address space reserved beyond what is filled: each thread's stack and, but for the first,
// its heap arena (64 MB), less what the first thread's share holds of it (96 MB with two).
constexpr std::uint64_t reserved_per_thread = 72 * megabyte;
constexpr std::uint64_t reserved_by_the_first = 48 * megabyte;

// The margin kept from any limit: a tenth, and never less than this.
constexpr std::uint64_t least_margin = 64 * megabyte;

double pixels(const ImageShape& shape) {
    return static_cast<double>(shape.width) * static_cast<double>(shape.height);
}

double image_bytes_per_pixel(const ImageShape& shape) {
    const double per_pixel = shape.bits <= 8    ? image_bytes_per_pixel_8
                             : shape.bits <= 16 ? image_bytes_per_pixel_16
                                                : 2 * image_bytes_per_pixel_16;
    // Measured on images with colour and alpha (what the aligner writes); more samples, more bytes.
    return per_pixel * std::max(1.0, static_cast<double>(shape.channels) / 4.0);
}

// The largest k with base + k * per_image within the limit (0 when even none fits).
std::uint64_t largest_count(std::uint64_t limit, double base, double per_image) {
    const double room = static_cast<double>(limit) - base;
    if (room < per_image) {
        return 0;
    }
    return static_cast<std::uint64_t>(room / per_image);
}

}  // namespace

std::uint64_t fusion_resident_bytes(const ImageShape& shape, int images) {
    return base_bytes + static_cast<std::uint64_t>(
                            pixels(shape) * (working_bytes_per_pixel +
                                             image_bytes_per_pixel(shape) * std::max(images, 0)));
}

std::uint64_t fusion_address_space_bytes(const ImageShape& shape, int images, unsigned threads) {
    return fusion_resident_bytes(shape, images) + reserved_per_thread * std::max(threads, 1u) -
           reserved_by_the_first;
}

std::uint64_t usable_part(std::uint64_t limit) {
    const std::uint64_t margin = std::max(limit / 10, least_margin);
    return limit > margin ? limit - margin : 0;
}

int images_one_fusion_fits(const ImageShape& shape, const MemoryBudget& budget, unsigned threads) {
    std::uint64_t fits = std::numeric_limits<int>::max();
    const double per_image = pixels(shape) * image_bytes_per_pixel(shape);
    const double base = static_cast<double>(fusion_resident_bytes(shape, 0));
    if (budget.resident) {
        fits = std::min(fits, largest_count(usable_part(*budget.resident), base, per_image));
    }
    if (budget.address_space) {
        const double reserved = static_cast<double>(fusion_address_space_bytes(shape, 0, threads));
        fits =
            std::min(fits, largest_count(usable_part(*budget.address_space), reserved, per_image));
    }
    return static_cast<int>(std::max<std::uint64_t>(fits, 1));
}
