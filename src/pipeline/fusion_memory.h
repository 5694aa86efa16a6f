#pragma once

#include <cstdint>
#include <optional>

#include "image_files/image_header.h"
#include "platform/memory_and_cpus/memory_budget.h"

// How much memory one enfuse run with our options takes for k images of one shape, as measured
// (bench/measure_fusion_memory.py): a base, working buffers per pixel of the result, and a share
// per pixel of each image it holds.
std::uint64_t fusion_resident_bytes(const ImageShape& shape, int images);

// The address space it reserves, with that many threads sharing one heap (MALLOC_ARENA_MAX=1, as
// the fuser runs wherever an address-space limit holds it): each thread's stack is reserved
// whole.
std::uint64_t fusion_address_space_bytes(const ImageShape& shape, int images, unsigned threads);

// The parts of a physical-memory and of an address-space limit that a fusion is planned to fill:
// each less a margin in proportion to it.
std::uint64_t usable_resident(std::uint64_t limit);

// The physical memory of the budget that fusions are planned to fill: its resident part less the
// margin; nothing where no physical limit holds them.
std::optional<std::uint64_t> usable_resident_room(const MemoryBudget& budget);
std::uint64_t usable_address_space(std::uint64_t limit);

// The most images one fusion run can take within the budget, as a count that plan_fusion takes
// (at least 1); a very large count when nothing limits it.
int images_one_fusion_fits(const ImageShape& shape, const MemoryBudget& budget, unsigned threads);

// Whether one fusion would take more images once the files written so far were on disk (the
// budget's resident_once_written_out against its resident).
bool writing_out_fits_more(const ImageShape& shape, MemoryBudget budget, unsigned threads);
