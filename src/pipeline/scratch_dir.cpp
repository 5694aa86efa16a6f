#include "pipeline/scratch_dir.h"

#include <iomanip>
#include <random>
#include <sstream>

#include "pipeline/paths.h"
#include "tool_runner/file_system.h"

namespace {

constexpr int creation_attempts = 100;
constexpr const char* name_prefix = "fst-";
constexpr std::size_t name_digits = 8;
constexpr const char* marker_name = "owner.lock";
constexpr const char* marker_text = "focus_stacker scratch folder\n";

// Short, so that deep folders keep room for the images inside.
std::string random_folder_name(std::mt19937& random) {
    std::ostringstream name;
    name << name_prefix << std::hex << std::setw(name_digits) << std::setfill('0') << random();
    return name.str();
}

bool is_scratch_name(const std::string& name) {
    const std::string prefix = name_prefix;
    if (name.size() != prefix.size() + name_digits || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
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
                // Without its marker the folder is never swept, but the run can go on.
                return ScratchDir{path, 0,
                                  hold_owner_marker(join_path(path, marker_name), marker_text)};
            case DirectoryCreation::name_taken:
                continue;
            case DirectoryCreation::failed:
                return ScratchDir{"", error_number, no_owner_marker};
        }
    }
    return ScratchDir{"", error_number, no_owner_marker};
}

void remove_scratch_dir(const ScratchDir& scratch) {
    // Released first: on Windows the held marker cannot be deleted.
    release_owner_marker(scratch.marker);
    remove_tree(scratch.path);
}

void sweep_abandoned_scratch_dirs(const std::string& parent, const ScratchDir& own) {
    for (const std::string& name : subfolder_names(parent)) {
        const std::string path = join_path(parent, name);
        if (is_scratch_name(name) && path != own.path &&
            claim_abandoned_marker(join_path(path, marker_name), marker_text)) {
            remove_tree(path);
        }
    }
}
