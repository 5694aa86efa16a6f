#include "pipeline/paths.h"

#include <gtest/gtest.h>

TEST(ParentDir, TakesEverythingBeforeTheLastSeparator) {
    const struct {
        const char* path;
        const char* parent;
    } cases[] = {
        {"C:\\shots\\1.tif", "C:\\shots"},
        {"/home/me/shots/1.tif", "/home/me/shots"},
        {"C:\\app/align_image_stack", "C:\\app"},
        {"mixed/dir\\name.tif", "mixed/dir"},
        {"photo1.tif", "."},
        {"C:x.tif", "."},
        {"\\x.tif", ""},
        {"/x.tif", ""},
        {"dir/", "dir"},
        {"", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parent_dir(c.path), c.parent) << c.path;
    }
}

TEST(IntermediateNames, AlignedImagesArePaddedToFourDigitsAndBatchImagesAreNot) {
    EXPECT_EQ(aligned_image_path("C:\\shots", 0), "C:\\shots/a0000.tif");
    EXPECT_EQ(aligned_image_path(".", 7), "./a0007.tif");
    EXPECT_EQ(aligned_image_path("", 9999), "/a9999.tif");
    EXPECT_EQ(aligned_image_path("d", 10000), "d/a10000.tif");
    EXPECT_EQ(batch_image_path("d", 0), "d/b0.tif");
    EXPECT_EQ(batch_image_path("d", 10), "d/b10.tif");
}
