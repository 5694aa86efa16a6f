// The run's scratch folders: made beside the first input or the output, marked as the run's,
// removed at its end, and those that earlier runs left swept.

#include "pipeline/scratch_dir.h"

#include <algorithm>
#include <iomanip>
#include <optional>
#include <random>
#include <sstream>

#include "image_files/image_completeness.h"
#include "pipeline/owner_record.h"
#include "pipeline/paths.h"
#include "pipeline/tool_names.h"
#include "platform/files/path_queries.h"
#include "platform/held_folders/held_folder_removal.h"
#include "platform/output/output_place.h"
#include "platform/users/run_owner.h"
#include "tool_runner/host_lines.h"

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

// The record names the run's result, in its own folder beside the output, where there is one.
std::string marker_text(const HeldFolder& folder, const std::string& result,
                        const InPlaceOutput& output_in_place) {
    OwnerRecord record{result.empty() ? "" : absolute_path(result), this_run_owner(),
                       held_folder_locks_reach_everyone(folder), output_in_place};
    record.folder_known = held_folder_identity(folder, record.folder_volume, record.folder_file);
    return owner_record_text(record);
}

// Whether the record is this very folder's, as its run wrote it: a marker that names a machine
// and, where the file system keeps a folder's identity for its life, the folder it was written
// in. A copy of a folder (cp -r, tar, a restored backup) carries the marker into another folder,
// which is no run's, and an earlier version's marker names neither: such folders are left as
// they are, whatever they hold.
bool record_is_this_folders(const OwnerRecord& record, const HeldFolder& folder) {
    if (record.owner.machine.empty()) {
        return false;
    }
    if (!held_folder_identity_lasts(folder)) {
        return true;
    }
    // The file number alone: another view of the same folder (an overlay's merged view and its
    // upper folder) shows it on another volume.
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    return record.folder_known && held_folder_identity(folder, volume, file) &&
           file == record.folder_file;
}

// What a run puts in its folder: its marker's draft, aligned images, batch images, links to
// frames.
bool is_run_file_name(const std::string& name) {
    if (name == std::string(marker_name) + ".draft") {
        return true;
    }
    // Aligned and fused images, and links to frames (whatever their extension).
    const std::string image_suffix = name[0] == 'i' ? extension_of(name) : ".tif";
    if (name.size() < 1 + 1 + image_suffix.size() ||
        (name[0] != 'a' && name[0] != 'b' && name[0] != 'i') ||
        name.compare(name.size() - image_suffix.size(), image_suffix.size(), image_suffix) != 0) {
        return false;
    }
    const std::string number = name.substr(1, name.size() - 1 - image_suffix.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

// The recorded partial output is that folder's when its name is exactly the folder's name,
// "-partial" and an extension (or none), as the run made it.
bool is_partial_output_of(const std::string& path, const std::string& folder_name) {
    const std::string name = file_name_of(path);
    const std::string stem = folder_name + partial_output_suffix;
    return starts_with(name, stem) && name.substr(stem.size()) == extension_of(name);
}

// A folder without a marker is ours to sweep once it is old enough that no run can still be
// making it, and holds only what a run puts there: regular files of a run's names, no folder.
bool unmarked_folder_is_abandoned(const HeldFolder& folder) {
    return !held_folder_contains(folder, marker_name) &&
           held_folder_age_seconds(folder) >= unmarked_folder_age_seconds &&
           held_folder_holds_only_files(folder, [&folder](const std::string& name) {
               return is_run_file_name(name) || is_partial_output_of(name, folder.name);
           });
}

void sweep_folder(HeldFolder& folder, const RunOwner& own);

// Whether the file is an image whose structure is whole (or of a format that cannot be told).
bool holds_a_whole_image(const std::string& path) {
    const std::optional<std::uint64_t> size = file_size(path);
    return size && check_image_completeness(
                       [&path](std::uint64_t offset, std::size_t bytes) {
                           return read_file_part(path, offset, bytes);
                       },
                       *size) != ImageCompleteness::incomplete;
}

// A run stopped while it wrote its output in place may have left the output cut short. Nothing
// that a record says is ever written into an output (a copied or planted folder's record may name
// any file, and a stale one undoes a later result): the earlier content's copy, where the run
// made one, and the stacked image, where it is whole (it may be the only whole image, where no
// copy could be made), are kept beside the folder under its name, and the user is told where.
// False where the folder must stay (what it holds could not be moved out).
bool settle_interrupted_in_place_write(const HeldFolder& folder, const InPlaceOutput& output) {
    const std::string place = parent_dir(folder.path);
    const std::string kept_earlier =
        kept_earlier_output_name(folder.name, file_name_of(output.path));
    const std::string result_name = partial_output_name(output.path, folder.name);
    std::vector<std::string> kept;
    bool all_moved = true;
    if (held_folder_contains(folder, earlier_output_copy)) {
        if (move_out_of_held_folder(folder, earlier_output_copy, kept_earlier) == 0) {
            kept.push_back("its earlier content is kept as " +
                           printable_path(join_path(place, kept_earlier)));
        } else {
            all_moved = false;
        }
    }
    if (held_folder_contains(folder, result_name) &&
        holds_a_whole_image(join_path(held_folder_path_for_tools(folder), result_name))) {
        if (move_out_of_held_folder(folder, result_name, result_name) == 0) {
            kept.push_back(
                (kept.empty() ? "the stacked image is kept as " : "the stacked image as ") +
                printable_path(join_path(place, result_name)));
        } else {
            all_moved = false;
        }
    }
    if (!kept.empty()) {
        std::string note = "a run was stopped while it wrote " + printable_path(output.path) +
                           " in place: " + kept[0];
        for (std::size_t i = 1; i < kept.size(); ++i) {
            note += ", " + kept[i];
        }
        write_note_line(note);
    }
    return all_moved;
}

// The run's result folder beside its output, which the record names by its result: swept as
// any folder, when it is one.
void sweep_recorded_result_folder(const std::string& result, const RunOwner& own) {
    const std::string result_folder = parent_dir(result);
    const std::string name = file_name_of(result_folder);
    if (!is_scratch_name(name) || !is_partial_output_of(result, name)) {
        return;
    }
    for_each_own_folder(
        parent_dir(result_folder), [&name](const std::string& entry) { return entry == name; },
        [&own](HeldFolder& found) { sweep_folder(found, own); });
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
    if (!record || !record_is_this_folders(*record, folder) ||
        recorded_run_may_be_alive(
            record->owner, own,
            record->locks_reach_everyone && held_folder_locks_reach_everyone(folder),
            run_may_be_alive_here)) {
        release_owner_marker(marker);
        close_held_folder(folder);
        return;
    }
    if (!record->output_in_place.path.empty() &&
        !settle_interrupted_in_place_write(folder, record->output_in_place)) {
        release_owner_marker(marker);
        close_held_folder(folder);
        return;
    }
    // Earlier versions made the result beside the output.
    if (is_partial_output_of(record->partial_output, folder.name)) {
        remove_own_regular_file(record->partial_output);
    } else if (!record->partial_output.empty()) {
        sweep_recorded_result_folder(record->partial_output, own);
    }
    remove_held_folder(folder, marker_name, marker);
}

ScratchDir create_scratch_dir_in(const std::string& place, const std::string& result,
                                 const InPlaceOutput& output_in_place, std::mt19937& random) {
    ScratchDir scratch;
    scratch.place = place;
    for (int attempt = 0; attempt < creation_attempts; ++attempt) {
        switch (make_own_folder(place, random_folder_name(random), scratch.folder,
                                scratch.error_number)) {
            case DirectoryCreation::made:
                // Without its marker the folder is never swept, but the run can go on.
                scratch.marker =
                    hold_owner_marker(scratch.folder, marker_name,
                                      marker_text(scratch.folder, result, output_in_place));
                scratch.error_number = 0;
                return scratch;
            case DirectoryCreation::name_taken:
                continue;
            case DirectoryCreation::failed:
                return scratch;
        }
    }
    return scratch;
}

}  // namespace

std::vector<std::string> scratch_places(const std::string& first_input, const std::string& output) {
    // An empty folder is the root ("/x.tif"), but an empty temporary folder is none known. The
    // host's choice goes first.
    std::vector<std::string> places;
    const std::string chosen = host_scratch_folder();
    if (!chosen.empty()) {
        places.push_back(chosen);
    }
    places.insert(places.end(), {parent_dir(first_input), parent_dir(output)});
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

std::string partial_output_name(const std::string& output, const std::string& folder_name) {
    // The output's extension sets the fused image's format, even for a name that is nothing else
    // (".tif").
    const std::string name = file_name_of(output);
    const std::size_t dot = name.rfind('.');
    return folder_name + partial_output_suffix + (dot == std::string::npos ? "" : name.substr(dot));
}

ScratchDir create_scratch_dir(const std::vector<std::string>& places, int image_count,
                              const std::string& result, const InPlaceOutput& output_in_place) {
    std::random_device seed;
    std::mt19937 random(seed());
    const std::string sample_name = std::string(name_prefix) + std::string(name_digits, '0');
    unsigned long first_error = 0;
    for (const std::string& place : places) {
        const std::string deepest_image =
            aligned_image_path(join_path(place, sample_name), std::max(image_count - 1, 0));
        ScratchDir scratch = tools_can_be_led_to(deepest_image)
                                 ? create_scratch_dir_in(place, result, output_in_place, random)
                                 : ScratchDir{};
        if (scratch.folder.folder != -1) {
            return scratch;
        }
        if (first_error == 0) {
            first_error = scratch.error_number;
        }
    }
    // No error number: every place was too deep for the tools (ERROR_FILENAME_EXCED_RANGE).
    constexpr unsigned long name_too_long = 206;
    ScratchDir none;
    none.error_number = first_error != 0 ? first_error : name_too_long;
    return none;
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

void remove_scratch_dir(ScratchDir& scratch) {
    // Removed even without a marker (one that could not be held), as it is this run's own.
    if (scratch.folder.folder != -1 && held_folder_contains(scratch.folder, earlier_output_copy)) {
        release_owner_marker(scratch.marker);
        close_held_folder(scratch.folder);
    } else if (scratch.folder.folder != -1) {
        remove_held_folder(scratch.folder, marker_name, scratch.marker);
    } else {
        release_owner_marker(scratch.marker);
    }
    scratch.marker = no_owner_marker;
}

void sweep_abandoned_scratch_dirs(const std::vector<std::string>& places,
                                  const std::vector<std::string>& own_names) {
    const RunOwner own_owner = this_run_owner();
    const auto candidate = [&own_names](const std::string& name) {
        return is_scratch_name(name) &&
               std::find(own_names.begin(), own_names.end(), name) == own_names.end();
    };
    for (const std::string& place : places) {
        for_each_own_folder(place, candidate,
                            [&own_owner](HeldFolder& folder) { sweep_folder(folder, own_owner); });
    }
}
