// The memory model of one fusion, and how many images fit a budget.

#include "pipeline/fusion_memory.h"

#include <algorithm>
#include <limits>

namespace {

constexpr std::uint64_t megabyte = 1 << 20;

// Fitted to the real enfuse 4.2 on aligned frames of focus series, 1600x900 to 6000x3375 pixels,
// 8 and 16 bits, 2 to 6 images (least squares, within 3 %; see docs/memory.md): bytes.
constexpr std::uint64_t base_bytes = 17 * megabyte;
constexpr double working_bytes_per_pixel = 41.0;
// Per pixel of each image held: 8-bit and 16-bit samples (deeper ones counted twice the 16-bit).
constexpr double image_bytes_per_pixel_8 = 8.1;
constexpr double image_bytes_per_pixel_16 = 11.0;
// Address space reserved beyond what is filled, with the threads sharing one heap (as the fuser
// runs under an address-space limit): the first thread's 24 MB and each further thread's stack.
constexpr std::uint64_t reserved_by_the_first = 24 * megabyte;
constexpr std::uint64_t reserved_per_further_thread = 8 * megabyte;

// The margins kept from a limit, as proportions: the physical memory's for what others take
// meanwhile; the address space's no more than the model's largest error there.
constexpr double resident_margin = 0.10;
constexpr double address_space_margin = 0.03;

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

}  // namespace

std::uint64_t fusion_resident_bytes(const ImageShape& shape, int images) {
    return base_bytes + static_cast<std::uint64_t>(
                            pixels(shape) * (working_bytes_per_pixel +
                                             image_bytes_per_pixel(shape) * std::max(images, 0)));
}

std::uint64_t fusion_address_space_bytes(const ImageShape& shape, int images, unsigned threads) {
    return fusion_resident_bytes(shape, images) + reserved_by_the_first +
           reserved_per_further_thread * (std::max(threads, 1u) - 1);
}

std::optional<std::uint64_t> usable_resident_room(const MemoryBudget& budget) {
    return budget.resident ? std::optional<std::uint64_t>(usable_resident(*budget.resident))
                           : std::nullopt;
}

std::uint64_t usable_resident(std::uint64_t limit) {
    return static_cast<std::uint64_t>(static_cast<double>(limit) * (1 - resident_margin));
}

std::uint64_t usable_address_space(std::uint64_t limit) {
    return static_cast<std::uint64_t>(static_cast<double>(limit) * (1 - address_space_margin));
}

int images_one_fusion_fits(const ImageShape& shape, const MemoryBudget& budget, unsigned threads) {
    // The largest count whose modelled peak is within the usable part of every limit.
    const auto fits = [&](int images) {
        return (!budget.resident ||
                fusion_resident_bytes(shape, images) <= usable_resident(*budget.resident)) &&
               (!budget.address_space || fusion_address_space_bytes(shape, images, threads) <=
                                             usable_address_space(*budget.address_space));
    };
    if (!budget.resident && !budget.address_space) {
        return std::numeric_limits<int>::max();
    }
    // The peaks grow with the count: the largest count that fits, by halving the interval.
    int low = 0;
    int high = 1;
    while (fits(high) && high < (1 << 30)) {
        low = high;
        high *= 2;
    }
    while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        (fits(middle) ? low : high) = middle;
    }
    return std::max(low, 1);
}

bool writing_out_fits_more(const ImageShape& shape, MemoryBudget budget, unsigned threads) {
    if (!budget.resident || !budget.resident_once_written_out ||
        *budget.resident_once_written_out <= *budget.resident) {
        return false;
    }
    const int fits_now = images_one_fusion_fits(shape, budget, threads);
    budget.resident = budget.resident_once_written_out;
    return images_one_fusion_fits(shape, budget, threads) > fits_now;
}
