// Whatever bytes a writer left (the fuser's result cut short by a full disk, a damaged file), the
// completeness check gives the same answer each time, without crashing, from reads within the
// file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "image_files/image_completeness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::uint64_t furthest = 0;
    const ReadFilePart read = [&bytes, &furthest](std::uint64_t offset, std::size_t length) {
        if (offset >= bytes.size()) {
            return std::string();
        }
        const std::string part = bytes.substr(offset, length);
        furthest = std::max<std::uint64_t>(furthest, offset + part.size());
        return part;
    };
    const ImageCompleteness answer = check_image_completeness(read, bytes.size());
    if (furthest > bytes.size() || check_image_completeness(read, bytes.size()) != answer) {
        std::abort();
    }
    return 0;
}
