#include "pipeline/paths.h"

#include <iomanip>
#include <sstream>

std::string parent_dir(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos) {
        return ".";
    }
    return path.substr(0, separator);
}

std::string join_path(const std::string& directory, const std::string& file_name) {
    return directory + "/" + file_name;
}

std::string aligned_image_path(const std::string& directory, int index) {
    std::ostringstream name;
    name << "a" << std::setw(4) << std::setfill('0') << index << ".tif";
    return join_path(directory, name.str());
}

std::string batch_image_path(const std::string& directory, int index) {
    return join_path(directory, "b" + std::to_string(index) + ".tif");
}
