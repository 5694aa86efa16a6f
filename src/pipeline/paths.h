#pragma once

// Paths taken apart and joined by the system's separators, and the intermediate images' names.

#include <string>

#include "platform/files/path_queries.h"

// The folder a path lies in, in a form that join_path turns back into paths inside that folder:
// the part before the last separator ("/" on POSIX systems, where a backslash is part of a name;
// "/" or "\\" on Windows), or "." when there is none. On Windows a drive keeps its meaning: the
// folder of "C:\\x.tif" is "C:\\" (the root), that of "C:x.tif" is "C:" (drive C's current folder).
std::string parent_dir(const std::string& path, PathStyle style = system_path_style());

// A name inside a folder: joined with the system's separator ("\\" on Windows, where "/" is no
// separator inside a "\\?\" path), none after a separator or a bare drive ("C:").
std::string join_path(const std::string& directory, const std::string& file_name,
                      PathStyle style = system_path_style());

// The file name: the part after the folder.
std::string file_name_of(const std::string& path, PathStyle style = system_path_style());

// The file name's extension with its dot (".tif"), or nothing.
std::string extension_of(const std::string& path, PathStyle style = system_path_style());

// dir/a0000.tif, dir/a0001.tif, ...: the index zero-padded to at least four digits.
std::string aligned_image_path(const std::string& directory, int index);

// dir/b0.tif, dir/b1.tif, ...: no padding.
std::string batch_image_path(const std::string& directory, int index);
