#pragma once

// How the aligner runs where an address-space limit (ulimit -v, -d) holds the tools. glibc gives
// each of its threads that allocates a heap of its own, 64 MiB of address space reserved whole.
// Where they do not all fit, the aligner does not fail cleanly: a thread whose heap finds no room
// aborts it (fftw's assertion, or the C++ runtime's terminate: 8 x 1600x1200 under ulimit -v
// 250000 on 15 threads), or allocation after allocation fails and is tried again elsewhere, and
// the alignment takes many times as long (the same on 8 threads: 217 s, where they take 6.4 s
// sharing one heap). So under a limit its threads share as many heaps as fit with room to spare,
// and it runs only as many threads as their stacks leave room for.

#include <cstdint>
#include <optional>

#include "image_files/image_header.h"

struct AlignerThreads {
    unsigned threads = 1;
    unsigned heaps = 0;  // the most heaps its threads keep between them; 0: one each
};

// For frames of that shape (nothing where it is unknown), with at most max_threads threads,
// within the address-space limit the tools inherit (nothing: no limit).
AlignerThreads aligner_threads(const std::optional<ImageShape>& frame,
                               std::optional<std::uint64_t> address_space, unsigned max_threads);

// The address space the aligner takes on one thread, its own heap in it, as measured
// (bench/aligner_address_space.sh): a base and a share of each frame's bytes.
std::uint64_t aligner_one_thread_address_space(const ImageShape& frame);
