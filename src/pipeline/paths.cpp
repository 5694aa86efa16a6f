// Folders, names and extensions of paths by the system's separators, and the intermediate
// images' names.

#include "pipeline/paths.h"

#include <iomanip>
#include <sstream>

namespace {

const char* separators(PathStyle style) {
    return style == PathStyle::windows ? "/\\" : "/";
}

bool is_separator(char c, PathStyle style) {
    return c == '/' || (style == PathStyle::windows && c == '\\');
}

// "C:x.tif": a path that begins with a drive letter's colon.
bool starts_with_drive(const std::string& path, PathStyle style) {
    return style == PathStyle::windows && path.size() >= 2 && path[1] == ':' && path[0] != ':';
}

// "C:", or the end of "\\?\C:": a drive without a folder.
bool ends_with_drive(const std::string& path, PathStyle style) {
    return style == PathStyle::windows && path.size() >= 2 && path.back() == ':';
}

}  // namespace

std::string parent_dir(const std::string& path, PathStyle style) {
    const std::size_t separator = path.find_last_of(separators(style));
    if (separator == std::string::npos) {
        // "D:x.tif" lies in drive D's current folder, which may not be ours.
        return starts_with_drive(path, style) ? path.substr(0, 2) : ".";
    }
    const std::string folder = path.substr(0, separator);
    // Without its separator, "C:" would name drive C's current folder, not its root.
    return ends_with_drive(folder, style) ? path.substr(0, separator + 1) : folder;
}

std::string join_path(const std::string& directory, const std::string& file_name, PathStyle style) {
    if (!directory.empty() &&
        (is_separator(directory.back(), style) || ends_with_drive(directory, style))) {
        return directory + file_name;
    }
    return directory + (style == PathStyle::windows ? '\\' : '/') + file_name;
}

std::string file_name_of(const std::string& path, PathStyle style) {
    const std::size_t separator = path.find_last_of(separators(style));
    if (separator != std::string::npos) {
        return path.substr(separator + 1);
    }
    return starts_with_drive(path, style) ? path.substr(2) : path;
}

std::string extension_of(const std::string& path, PathStyle style) {
    const std::string name = file_name_of(path, style);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

std::string aligned_image_path(const std::string& directory, int index) {
    std::ostringstream name;
    name << "a" << std::setw(4) << std::setfill('0') << index << ".tif";
    return join_path(directory, name.str());
}

std::string batch_image_path(const std::string& directory, int index) {
    return join_path(directory, "b" + std::to_string(index) + ".tif");
}
