#include "image_files/image_formats.h"

#include <gtest/gtest.h>

namespace {

TEST(ImageFormats, ExtensionsAreToldApartWhateverTheirCase) {
    const struct {
        const char* extension;
        bool fuser_writes;
        bool image;
    } cases[] = {
        {".tif", true, true},    {".TIFF", true, true},  {".Jpeg", true, true},
        {".png", true, true},    {".exr", true, true},   {".hdr", true, true},
        {".ppm", true, true},    {".ras", true, true},   {".xv", true, true},
        {".webp", false, true},  {".JP2", false, true},  {".dng", false, true},
        {".tif2", false, false}, {".txt", false, false}, {"", false, false},
    };
    // The dot belongs to the extension, and the whole of it must match: .tif2 fails both lookups
    // although it starts with .tif.
    for (const auto& c : cases) {
        EXPECT_EQ(fuser_writes_extension(c.extension), c.fuser_writes) << c.extension;
        EXPECT_EQ(is_image_extension(c.extension), c.image) << c.extension;
    }
}

}  // namespace
