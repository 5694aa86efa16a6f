#include "tool_runner/output_scan.h"

OutputPatterns compile_output_patterns() {
    return OutputPatterns{
        std::regex("[ab][0-9]{1,4}.tif", std::regex::ECMAScript),
        std::regex("(out of memory)|(std::bad_alloc)", std::regex::ECMAScript),
    };
}

ChunkFindings scan_chunk(const OutputPatterns& patterns, std::string_view chunk) {
    const char* begin = chunk.data();
    const char* end = begin + chunk.size();
    return ChunkFindings{
        std::regex_search(begin, end, patterns.image_name),
        std::regex_search(begin, end, patterns.out_of_memory),
    };
}
