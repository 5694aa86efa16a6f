#include "tool_runner/output_scan.h"

OutputPatterns compile_output_patterns() {
    return OutputPatterns{
        std::regex("[ab][0-9]{1,4}.tif", std::regex::ECMAScript),
        std::regex("(out of memory)|(std::bad_alloc)", std::regex::ECMAScript),
    };
}

ChunkFindings scan_chunk(const OutputPatterns& patterns, std::string_view chunk) {
    // Each pattern needs a literal text that most chunks lack; looking for it first spares those
    // chunks the regular expressions, which would otherwise hold up a chatty tool.
    const bool may_name_image = chunk.find("tif") != std::string_view::npos;
    const bool may_report_out_of_memory = chunk.find("out of memory") != std::string_view::npos ||
                                          chunk.find("std::bad_alloc") != std::string_view::npos;
    const char* begin = chunk.data();
    const char* end = begin + chunk.size();
    return ChunkFindings{
        may_name_image && std::regex_search(begin, end, patterns.image_name),
        may_report_out_of_memory && std::regex_search(begin, end, patterns.out_of_memory),
    };
}
