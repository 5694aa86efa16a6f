// The run's folders, made at its start: for the result beside the output, and for the
// intermediate images.

#include "pipeline/run_folders.h"

#include <algorithm>

#include "pipeline/paths.h"
#include "pipeline/tool_names.h"
#include "platform/files/path_queries.h"
#include "tool_runner/host_lines.h"

namespace {

// Where the tools must be given plain paths, another who may write a folder on the way could
// lead what they write into a file of the user's: refused before any tool runs.
std::optional<std::string> refusal_of_plain_paths(const ScratchDir& made) {
    if (made.folder.folder == -1 || tools_reach_held_folder_alone(made.folder)) {
        return std::nullopt;
    }
    return "ERR_UNSUPPORTED_PATH | " + printable_path(made.place) +
           " | another user may write a folder on its path, and this system shows the tools no "
           "path through the run's own folders (/proc)";
}

}  // namespace

void make_run_folders(RunFolders& folders, const std::vector<std::string>& places,
                      const OutputSpot& output, int image_count) {
    const std::string output_folder = parent_dir(output.path);
    std::string result;
    if (output.placement != OutputPlacement::write_in_place) {
        folders.beside_output = create_scratch_dir({output_folder}, 1);
        if (folders.beside_output.folder.folder == -1) {
            folders.failure = os_error_message(folders.beside_output.error_number);
            return;
        }
        result = join_path(folders.beside_output.folder.path,
                           partial_output_name(output.path, folders.beside_output.folder.name));
        if (places.front() == output_folder &&
            tools_can_be_led_to(aligned_image_path(folders.beside_output.folder.path,
                                                   std::max(image_count - 1, 0)))) {
            folders.failure = refusal_of_plain_paths(folders.beside_output);
            return;
        }
    }
    const InPlaceOutput in_place =
        output.placement == OutputPlacement::write_in_place
            ? InPlaceOutput{absolute_path(output.path), output.volume, output.file}
            : InPlaceOutput{};
    folders.scratch = create_scratch_dir(places, image_count, result, in_place);
    if (folders.scratch.folder.folder == -1) {
        folders.failure = os_error_message(folders.scratch.error_number);
        return;
    }
    for (const ScratchDir* made : {&folders.scratch, &folders.beside_output}) {
        if (!folders.failure) {
            folders.failure = refusal_of_plain_paths(*made);
        }
    }
}
