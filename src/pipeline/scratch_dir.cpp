#include "pipeline/scratch_dir.h"

#include <filesystem>
#include <iomanip>
#include <random>
#include <sstream>

#include "pipeline/paths.h"

namespace {

constexpr int creation_attempts = 100;

std::string random_folder_name(std::mt19937_64& random) {
    std::ostringstream name;
    name << "focus_stacker-tmp-" << std::hex << std::setw(16) << std::setfill('0') << random();
    return name.str();
}

}  // namespace

ScratchDir create_scratch_dir(const std::string& parent) {
    std::random_device seed;
    std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
    std::error_code error;
    for (int attempt = 0; attempt < creation_attempts; ++attempt) {
        const std::string path = join_path(parent, random_folder_name(random));
        // Reports false without an error when something already stands there: try another name.
        if (std::filesystem::create_directory(std::filesystem::path(path), error)) {
            return ScratchDir{path, {}};
        }
        if (error) {
            return ScratchDir{"", error};
        }
    }
    return ScratchDir{"", std::make_error_code(std::errc::file_exists)};
}

void remove_scratch_dir(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path), ignored);
}
