/*
 * Checks how paths are split, joined and named, by the rules of both systems. Most functions take
 * the style as an argument, so Windows paths are tested on POSIX systems too, and the reverse. The
 * names of intermediate images take no style and follow the system the test runs on. Splitting and
 * joining belong together: the folder parent_dir returns has to be one that join_path can extend
 * again.
 */
#include "pipeline/paths.h"

#include <gtest/gtest.h>

TEST(ParentDir, TakesTheFolderBySystemRulesInAFormThatJoinsBack) {
    // "." means no folder was named, while "" is the root: joined with a separator it gives
    // "/x.tif" again. "C:\" keeps its backslash because "C:" alone would mean the current folder
    // of that drive.
    const struct {
        const char* path;
        const char* posix_parent;
        const char* windows_parent;
    } cases[] = {
        {"/home/me/shots/1.tif", "/home/me/shots", "/home/me/shots"},
        {"C:\\shots\\1.tif", ".", "C:\\shots"},
        {"C:\\app/align_image_stack", "C:\\app", "C:\\app"},
        {"mixed/dir\\name.tif", "mixed", "mixed/dir"},
        {"photo1.tif", ".", "."},
        // A backslash is a name's character on POSIX systems.
        {"x\\y.tif", ".", "x"},
        {"\\q.tif", ".", ""},
        {"/x.tif", "", ""},
        {"dir/", "dir", "dir"},
        {"", ".", "."},
        // Drives: the root of C, drive D's current folder.
        {"C:\\x.tif", ".", "C:\\"},
        {"D:x1.tif", ".", "D:"},
        {"\\\\?\\Z:\\shots\\in1.tif", ".", "\\\\?\\Z:\\shots"},
        {"\\\\?\\Z:\\in1.tif", ".", "\\\\?\\Z:\\"},
        {"\\\\?\\UNC\\server\\share\\in1.tif", ".", "\\\\?\\UNC\\server\\share"},
        {"\\\\server\\share\\in1.tif", ".", "\\\\server\\share"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parent_dir(c.path, PathStyle::posix), c.posix_parent) << c.path;
        EXPECT_EQ(parent_dir(c.path, PathStyle::windows), c.windows_parent) << c.path;
    }
}

TEST(JoinPath, UsesTheSystemSeparatorAndKeepsDrivesAndRoots) {
    // No separator follows a folder that ends in one, nor a bare drive: "D:\a" would be in the
    // drive's root, not in its current folder. By POSIX rules "C:\" is an ordinary name and gets
    // its slash.
    const struct {
        const char* folder;
        const char* posix_joined;
        const char* windows_joined;
    } cases[] = {
        {"/home/me", "/home/me/a", "/home/me\\a"},
        {".", "./a", ".\\a"},
        {"", "/a", "\\a"},
        {"C:\\", "C:\\/a", "C:\\a"},
        {"D:", "D:/a", "D:a"},
        {"\\\\?\\Z:\\shots", "\\\\?\\Z:\\shots/a", "\\\\?\\Z:\\shots\\a"},
        {"/", "/a", "/a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_path(c.folder, "a", PathStyle::posix), c.posix_joined) << c.folder;
        EXPECT_EQ(join_path(c.folder, "a", PathStyle::windows), c.windows_joined) << c.folder;
    }
}

TEST(FileName, IsThePartAfterTheFolderAndItsExtensionKeepsTheDot) {
    EXPECT_EQ(file_name_of("/a/b.tif", PathStyle::posix), "b.tif");
    EXPECT_EQ(file_name_of("a\\b.tif", PathStyle::posix), "a\\b.tif");
    EXPECT_EQ(file_name_of("a\\b.tif", PathStyle::windows), "b.tif");
    EXPECT_EQ(file_name_of("D:b.tif", PathStyle::windows), "b.tif");
    // Only a dot inside the file's name counts, not the one in the folder "a.b", and the letters
    // keep their case.
    EXPECT_EQ(extension_of("/a.b/stacked.TIF", PathStyle::posix), ".TIF");
    EXPECT_EQ(extension_of("/a.b/stacked", PathStyle::posix), "");
    // A dot that begins the name starts no extension.
    EXPECT_EQ(extension_of("/a/.hidden", PathStyle::posix), "");
    EXPECT_EQ(extension_of("x.tar.jpg", PathStyle::windows), ".jpg");
}

TEST(IntermediateNames, AlignedImagesArePaddedToFourDigitsAndBatchImagesAreNot) {
    // Found at run time, as these functions choose the separator by the system.
    const std::string separator = system_path_style() == PathStyle::windows ? "\\" : "/";
    EXPECT_EQ(aligned_image_path("C:\\shots", 0), "C:\\shots" + separator + "a0000.tif");
    EXPECT_EQ(aligned_image_path(".", 7), "." + separator + "a0007.tif");
    EXPECT_EQ(aligned_image_path("", 9999), separator + "a9999.tif");
    // Four digits are a minimum: a fifth is added, not cut off, so 10000 cannot collide with 0.
    EXPECT_EQ(aligned_image_path("d", 10000), "d" + separator + "a10000.tif");
    EXPECT_EQ(batch_image_path("d", 0), "d" + separator + "b0.tif");
    EXPECT_EQ(batch_image_path("d", 10), "d" + separator + "b10.tif");
}
