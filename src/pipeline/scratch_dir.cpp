#include "pipeline/scratch_dir.h"

#include <iomanip>
#include <random>
#include <sstream>

#include "pipeline/paths.h"
#include "tool_runner/file_system.h"

namespace {

constexpr int creation_attempts = 100;

// Short, so that deep folders keep room for the images inside.
std::string random_folder_name(std::mt19937& random) {
    std::ostringstream name;
    name << "fst-" << std::hex << std::setw(8) << std::setfill('0') << random();
    return name.str();
}

}  // namespace

ScratchDir create_scratch_dir(const std::string& parent) {
    std::random_device seed;
    std::mt19937 random(seed());
    unsigned long error_number = 0;
    for (int attempt = 0; attempt < creation_attempts; ++attempt) {
        const std::string path = join_path(parent, random_folder_name(random));
        switch (make_directory(path, error_number)) {
            case DirectoryCreation::made:
                return ScratchDir{path, 0};
            case DirectoryCreation::name_taken:
                continue;
            case DirectoryCreation::failed:
                return ScratchDir{"", error_number};
        }
    }
    return ScratchDir{"", error_number};
}

void remove_scratch_dir(const std::string& path) {
    remove_tree(path);
}
