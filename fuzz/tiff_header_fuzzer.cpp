// Any bytes as a file: the header readers (TIFF and BigTIFF, PNG, JPEG) read only within them,
// never fail in any other way than finding no shape, and a shape they find has every figure set;
// a resolution found in a PNG's pHYs or a JPEG's JFIF header is one EXIF can say.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "image_files/image_header.h"
#include "image_files/stored_resolution.h"

namespace {

void expect_whole(const std::optional<ImageShape>& shape) {
    if (shape &&
        (shape->width == 0 || shape->height == 0 || shape->channels == 0 || shape->bits == 0)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    const ReadFilePart read = [&file](std::uint64_t offset, std::size_t wanted) {
        return offset >= file.size() ? std::string() : file.substr(offset, wanted);
    };
    expect_whole(read_tiff_shape(read));
    expect_whole(read_image_shape(read));
    if (const std::optional<StoredResolution> resolution = stored_resolution(read, file.size())) {
        if (resolution->x == 0 || resolution->y == 0 || resolution->per == 0 ||
            resolution->x > 0x7FFFFFFFu || resolution->y > 0x7FFFFFFFu || resolution->unit < 1 ||
            resolution->unit > 3) {
            std::abort();
        }
    }
    return 0;
}
