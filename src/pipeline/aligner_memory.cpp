#include "pipeline/aligner_memory.h"

#include <algorithm>

#include "pipeline/fusion_memory.h"

namespace {

constexpr double mebibyte = 1024.0 * 1024.0;

// Measured with -s 2 on one thread, 2027-01-04: 800x600 to 6000x4000 at 8 and 16 bits, within 7 %.
constexpr double one_thread_base = 62.2 * mebibyte;
constexpr double per_frame_byte = 3.107;
// Each further thread's stack, and what it takes besides (15 threads sharing one heap).
constexpr double per_further_thread = 8.95 * mebibyte;
// A heap's reservation counted twice: glibc maps twice its size to align it before it gives the
// rest back, and near the limit the aligner slows down long before it fails.
constexpr double per_further_heap = 128 * mebibyte;
// Where the frame's shape is unknown: a 24 MP frame of 16 bits.
constexpr ImageShape unknown_frame{6000, 4000, 3, 16};

}  // namespace

std::uint64_t aligner_one_thread_address_space(const ImageShape& frame) {
    const double frame_bytes = static_cast<double>(frame.width) * frame.height *
                               std::max(frame.channels, 1u) * std::max((frame.bits + 7) / 8, 1u);
    return static_cast<std::uint64_t>(one_thread_base + per_frame_byte * frame_bytes);
}

AlignerThreads aligner_threads(const std::optional<ImageShape>& frame,
                               std::optional<std::uint64_t> address_space, unsigned max_threads) {
    max_threads = std::max(max_threads, 1u);
    if (!address_space) {
        return AlignerThreads{max_threads, 0};
    }
    const double usable = static_cast<double>(usable_address_space(*address_space));
    const double one_thread =
        static_cast<double>(aligner_one_thread_address_space(frame.value_or(unknown_frame)));
    const double room = std::max(usable - one_thread, 0.0);
    const unsigned threads =
        std::min(max_threads, 1 + static_cast<unsigned>(room / per_further_thread));
    const double room_for_heaps = std::max(room - per_further_thread * (threads - 1), 0.0);
    const unsigned heaps = 1 + static_cast<unsigned>(room_for_heaps / per_further_heap);
    return AlignerThreads{threads, heaps >= threads ? 0 : heaps};
}
