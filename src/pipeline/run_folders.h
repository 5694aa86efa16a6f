#pragma once

// The run's folders: one for the result beside the output (not where the output is to be written
// in place: its folder may then take no folder of ours), and one for the intermediate images,
// which is the same where both would go into one folder. A failure to make either, or folders the
// tools could only be given plain paths to through folders others may write, stops the run before
// anything else is done.

#include <optional>
#include <string>
#include <vector>

#include "pipeline/scratch_dir.h"
#include "platform/output/output_place.h"

struct RunFolders {
    ScratchDir beside_output;            // none where the output is written in place
    ScratchDir scratch;                  // none where the folder beside the output serves
    std::optional<std::string> failure;  // the error line's message, where the run must stop

    ScratchDir& for_images() {
        return scratch.folder.folder != -1 ? scratch : beside_output;
    }
    ScratchDir& for_result() {
        return beside_output.folder.folder != -1 ? beside_output : scratch;
    }
};

// Makes them in the places (scratch_places), for a series of image_count frames.
void make_run_folders(RunFolders& folders, const std::vector<std::string>& places,
                      const OutputSpot& output, int image_count);
