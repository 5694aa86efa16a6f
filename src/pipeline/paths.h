#pragma once

#include <string>

// The part of the path before its last slash or backslash, without the separator; "." when the
// path has neither.
std::string parent_dir(const std::string& path);

// Joins a directory and a file name with "/", whatever separator the directory itself uses.
std::string join_path(const std::string& directory, const std::string& file_name);

// dir/a0000.tif, dir/a0001.tif, ...: the index zero-padded to at least four digits.
std::string aligned_image_path(const std::string& directory, int index);

// dir/b0.tif, dir/b1.tif, ...: no padding.
std::string batch_image_path(const std::string& directory, int index);
