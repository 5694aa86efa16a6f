#include "pipeline/scratch_dir.h"

#include <algorithm>
#include <iomanip>
#include <optional>
#include <random>
#include <sstream>

#include "pipeline/owner_record.h"
#include "pipeline/paths.h"
#include "tool_runner/run_owner.h"

namespace {

constexpr int creation_attempts = 100;
constexpr const char* name_prefix = "fst-";
constexpr std::size_t name_digits = 8;
constexpr const char* marker_name = "owner.lock";
constexpr const char* partial_output_suffix = "-partial";
// A folder of ours without a marker is a run's that was killed as it made the folder, or one
// whose marker could not be held (a file system without locks), which may still be running:
// its folder changes as its tools write images, but finding control points on a long series of
// large frames can take the better part of an hour before the first.
constexpr long long unmarked_folder_age_seconds = 6 * 60 * 60;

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

bool starts_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

std::string marker_text(const std::string& partial_output) {
    return owner_record_text(
        OwnerRecord{partial_output.empty() ? "" : absolute_path(partial_output), this_run_owner()});
}

// What a run puts in its folder: its marker's draft, aligned images, batch images.
bool is_run_file_name(const std::string& name) {
    if (name == std::string(marker_name) + ".draft") {
        return true;
    }
    const std::string image_suffix = ".tif";
    if (name.size() < 1 + 1 + image_suffix.size() || (name[0] != 'a' && name[0] != 'b') ||
        name.compare(name.size() - image_suffix.size(), image_suffix.size(), image_suffix) != 0) {
        return false;
    }
    const std::string number = name.substr(1, name.size() - 1 - image_suffix.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

// A folder without a marker is ours to sweep once it is old enough that no run can still be
// making it, and holds only what a run puts there.
bool unmarked_folder_is_abandoned(const HeldFolder& folder) {
    if (held_folder_contains(folder, marker_name) ||
        held_folder_age_seconds(folder) < unmarked_folder_age_seconds) {
        return false;
    }
    for (const std::string& name : held_folder_entry_names(folder)) {
        if (!is_run_file_name(name)) {
            return false;
        }
    }
    return true;
}

// The recorded partial output is that folder's when its name is exactly the folder's name,
// "-partial" and an extension (or none), as the run made it.
bool is_partial_output_of(const std::string& path, const std::string& folder_name) {
    const std::string name = file_name_of(path);
    const std::string stem = folder_name + partial_output_suffix;
    return starts_with(name, stem) && name.substr(stem.size()) == extension_of(name);
}

void sweep_folder(HeldFolder& folder, const RunOwner& own) {
    std::string text;
    const OwnerMarker marker = claim_abandoned_marker(folder, marker_name, text);
    if (marker == no_owner_marker) {
        if (unmarked_folder_is_abandoned(folder)) {
            remove_held_folder(folder, marker_name, no_owner_marker);
        } else {
            close_held_folder(folder);
        }
        return;
    }
    const std::optional<OwnerRecord> record = read_owner_record(text);
    if (!record ||
        recorded_run_may_be_alive(record->owner, own, held_folder_locks_reach_everyone(folder),
                                  run_may_be_alive_here)) {
        release_owner_marker(marker);
        close_held_folder(folder);
        return;
    }
    if (is_partial_output_of(record->partial_output, folder.name)) {
        remove_own_regular_file(record->partial_output);
    }
    remove_held_folder(folder, marker_name, marker);
}

ScratchDir create_scratch_dir_in(const std::string& parent, const std::string& output,
                                 bool result_beside_output, std::mt19937& random) {
    unsigned long error_number = 0;
    for (int attempt = 0; attempt < creation_attempts; ++attempt) {
        const std::string name = random_folder_name(random);
        const std::string path = join_path(parent, name);
        switch (make_directory(path, error_number)) {
            case DirectoryCreation::made: {
                // Inside the folder, the result goes with it; beside the output, the marker
                // records it for a later run to sweep.
                const std::string partial_output =
                    result_beside_output
                        ? partial_output_path(output, name)
                        : join_path(path, file_name_of(partial_output_path(output, "result")));
                // Without its marker the folder is never swept, but the run can go on.
                return ScratchDir{
                    path, 0,
                    hold_owner_marker(join_path(path, marker_name),
                                      marker_text(result_beside_output ? partial_output : "")),
                    partial_output};
            }
            case DirectoryCreation::name_taken:
                continue;
            case DirectoryCreation::failed:
                return ScratchDir{"", error_number};
        }
    }
    return ScratchDir{"", error_number};
}

}  // namespace

std::vector<std::string> scratch_places(const std::string& first_input, const std::string& output) {
    // An empty folder is the root ("/x.tif"), but an empty temporary folder is none known.
    std::vector<std::string> places = {parent_dir(first_input), parent_dir(output)};
    const std::string temporary = temporary_folder();
    if (!temporary.empty()) {
        places.push_back(temporary);
    }
    std::vector<std::string> unique;
    for (const std::string& place : places) {
        if (std::find(unique.begin(), unique.end(), place) == unique.end()) {
            unique.push_back(place);
        }
    }
    return unique;
}

std::string partial_output_path(const std::string& output, const std::string& folder_name) {
    // The output's extension sets the fused image's format, even for a name that is nothing else
    // (".tif").
    const std::string name = file_name_of(output);
    const std::size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    return join_path(parent_dir(output), folder_name + partial_output_suffix + extension);
}

ScratchDir create_scratch_dir(const std::vector<std::string>& places, const std::string& output,
                              bool result_beside_output, int image_count) {
    std::random_device seed;
    std::mt19937 random(seed());
    const std::string sample_name = std::string(name_prefix) + std::string(name_digits, '0');
    unsigned long first_error = 0;
    for (const std::string& place : places) {
        const std::string deepest_image =
            aligned_image_path(join_path(place, sample_name), std::max(image_count - 1, 0));
        ScratchDir scratch =
            tools_can_take_path(deepest_image)
                ? create_scratch_dir_in(place, output, result_beside_output, random)
                : ScratchDir{"", 0};
        if (!scratch.path.empty()) {
            return scratch;
        }
        if (first_error == 0) {
            first_error = scratch.error_number;
        }
    }
    // No error number: every place was too deep for the tools (ERROR_FILENAME_EXCED_RANGE).
    constexpr unsigned long name_too_long = 206;
    return ScratchDir{"", first_error != 0 ? first_error : name_too_long};
}

bool recorded_run_may_be_alive(const RunOwner& recorded, const RunOwner& own,
                               bool locks_reach_everyone,
                               bool (*alive_here)(const RunOwner& owner)) {
    // Markers of earlier versions name no machine: their lock is all there is.
    if (recorded.machine.empty()) {
        return false;
    }
    if (recorded.machine != own.machine) {
        return true;
    }
    if (locks_reach_everyone) {
        return false;
    }
    const auto differs = [](const std::string& recorded_value, const std::string& own_value) {
        return !recorded_value.empty() && recorded_value != own_value;
    };
    if (differs(recorded.boot, own.boot) || differs(recorded.namespaces, own.namespaces)) {
        return true;
    }
    return alive_here(recorded);
}

void remove_scratch_dir(const ScratchDir& scratch) {
    if (!scratch.partial_output.empty()) {
        remove_file(scratch.partial_output);
    }
    // Removed even without a marker (one that could not be held), as it is this run's own.
    std::optional<HeldFolder> folder =
        open_own_folder(parent_dir(scratch.path), file_name_of(scratch.path));
    if (folder) {
        remove_held_folder(*folder, marker_name, scratch.marker);
    } else {
        release_owner_marker(scratch.marker);
    }
}

void sweep_abandoned_scratch_dirs(const std::vector<std::string>& places, const ScratchDir& own) {
    const RunOwner own_owner = this_run_owner();
    for (const std::string& place : places) {
        for (const std::string& name : subfolder_names(place)) {
            if (!is_scratch_name(name) || join_path(place, name) == own.path) {
                continue;
            }
            if (std::optional<HeldFolder> folder = open_own_folder(place, name)) {
                sweep_folder(*folder, own_owner);
            }
        }
    }
}
