#include "pipeline/scratch_dir.h"

#include <algorithm>
#include <iomanip>
#include <optional>
#include <random>
#include <sstream>

#include "pipeline/paths.h"
#include "tool_runner/run_owner.h"

namespace {

constexpr int creation_attempts = 100;
constexpr const char* name_prefix = "fst-";
constexpr std::size_t name_digits = 8;
constexpr const char* marker_name = "owner.lock";
constexpr const char* marker_heading = "focus_stacker scratch folder\n";
constexpr const char* partial_output_label = "partial output: ";
constexpr const char* partial_output_suffix = "-partial";
constexpr const char* machine_label = "machine: ";
constexpr const char* process_label = "process: ";
constexpr const char* started_label = "started: ";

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

// The heading, the partial output on the second line, then who the run is.
std::string marker_text(const std::string& partial_output) {
    const RunOwner owner = this_run_owner();
    return std::string(marker_heading) + partial_output_label + absolute_path(partial_output) +
           "\n" + machine_label + owner.machine + "\n" + process_label +
           std::to_string(owner.process) + "\n" + started_label + owner.started + "\n";
}

// The text after the label on the marker's line that begins with it; nothing without one.
std::optional<std::string> marker_line(const std::string& text, const std::string& label) {
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (text.compare(start, label.size(), label) == 0) {
            return text.substr(start + label.size(), end - start - label.size());
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Whether the marker's run may still be going, though nobody holds its marker: a lock is not
// proof where locks do not reach across machines or views of a folder. A run of another machine
// may always be; one of this machine while its process lives. (Markers of earlier versions name
// no machine: their lock is all there is.)
bool run_may_be_alive(const std::string& text) {
    const std::optional<std::string> machine = marker_line(text, machine_label);
    if (!machine) {
        return false;
    }
    const RunOwner own = this_run_owner();
    if (*machine != own.machine) {
        return true;
    }
    const std::optional<std::string> process = marker_line(text, process_label);
    if (!process || process->empty() ||
        process->find_first_not_of("0123456789") != std::string::npos || process->size() > 9) {
        return true;
    }
    return run_may_be_alive_here(
        RunOwner{*machine, std::stoul(*process), marker_line(text, started_label).value_or("")});
}

// The partial output an abandoned folder's marker records, when the record is one of ours for
// that folder; nothing otherwise, so that no other file is ever taken for it.
std::string recorded_partial_output(const std::string& text, const std::string& folder_name) {
    const std::string label = std::string(marker_heading) + partial_output_label;
    const std::size_t end = text.find('\n', label.size());
    if (!starts_with(text, label) || end == std::string::npos) {
        return "";
    }
    const std::string path = text.substr(label.size(), end - label.size());
    return starts_with(file_name_of(path), folder_name + partial_output_suffix) ? path : "";
}

ScratchDir create_scratch_dir_in(const std::string& parent, const std::string& output,
                                 std::mt19937& random) {
    unsigned long error_number = 0;
    for (int attempt = 0; attempt < creation_attempts; ++attempt) {
        const std::string name = random_folder_name(random);
        const std::string path = join_path(parent, name);
        switch (make_directory(path, error_number)) {
            case DirectoryCreation::made: {
                const std::string partial_output = partial_output_path(output, name);
                // Without its marker the folder is never swept, but the run can go on.
                return ScratchDir{
                    path, 0,
                    hold_owner_marker(join_path(path, marker_name), marker_text(partial_output)),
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
    return join_path(parent_dir(output),
                     folder_name + partial_output_suffix + extension_of(output));
}

ScratchDir create_scratch_dir(const std::vector<std::string>& places, const std::string& output,
                              int image_count) {
    std::random_device seed;
    std::mt19937 random(seed());
    const std::string sample_name = std::string(name_prefix) + std::string(name_digits, '0');
    unsigned long first_error = 0;
    for (const std::string& place : places) {
        const std::string deepest_image =
            aligned_image_path(join_path(place, sample_name), std::max(image_count - 1, 0));
        ScratchDir scratch = tools_can_take_path(deepest_image)
                                 ? create_scratch_dir_in(place, output, random)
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

void remove_scratch_dir(const ScratchDir& scratch) {
    if (!scratch.partial_output.empty()) {
        remove_file(scratch.partial_output);
    }
    remove_marked_folder(scratch.path, marker_name, scratch.marker);
}

void sweep_abandoned_scratch_dirs(const std::vector<std::string>& places, const ScratchDir& own) {
    for (const std::string& place : places) {
        for (const std::string& name : subfolder_names(place)) {
            const std::string path = join_path(place, name);
            if (!is_scratch_name(name) || path == own.path) {
                continue;
            }
            std::string text;
            const OwnerMarker marker = claim_abandoned_marker(join_path(path, marker_name), text);
            if (marker == no_owner_marker) {
                continue;
            }
            if (!starts_with(text, marker_heading) || run_may_be_alive(text)) {
                release_owner_marker(marker);
                continue;
            }
            const std::string partial_output = recorded_partial_output(text, name);
            if (!partial_output.empty()) {
                remove_file(partial_output);
            }
            remove_marked_folder(path, marker_name, marker);
        }
    }
}
