#pragma once

#include <regex>
#include <string_view>

// The two things a tool's console output tells us: that it is working on one of our
// intermediate images (a0000.tif, b3.tif, ...) and that it ran out of memory.
struct OutputPatterns {
    std::regex image_name;
    std::regex out_of_memory;
};

struct ChunkFindings {
    bool names_image = false;
    bool reports_out_of_memory = false;
};

OutputPatterns compile_output_patterns();

// Searches anywhere in the chunk; nothing is carried over from earlier chunks, so a name split
// between two reads is found in neither.
ChunkFindings scan_chunk(const OutputPatterns& patterns, std::string_view chunk);
