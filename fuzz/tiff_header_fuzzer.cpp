// Any bytes as a file: the header reader reads only within them, never fails in any other way
// than finding no shape, and a shape it finds has every figure set.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipeline/image_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    const std::optional<ImageShape> shape =
        read_tiff_shape([&file](std::uint64_t offset, std::size_t wanted) {
            return offset >= file.size() ? std::string() : file.substr(offset, wanted);
        });
    if (shape &&
        (shape->width == 0 || shape->height == 0 || shape->channels == 0 || shape->bits == 0)) {
        std::abort();
    }
    return 0;
}
