#pragma once

#include <string>
#include <vector>

#include "tool_runner/file_system.h"
#include "tool_runner/run_owner.h"

// A private folder for one run's intermediate images, so that they never overwrite or delete a
// file of anyone else's and two runs on one folder never share an image; and the name of the
// file beside the output that the final fusion writes, which takes the output's place only when
// the run has succeeded. The folder holds an owner marker for its run's whole life (recording
// that file as well), so that a later run can tell it is abandoned when its run was killed
// outright and sweep both away.

struct ScratchDir {
    std::string path;                // empty when it could not be created
    unsigned long error_number = 0;  // why not: the system's error number
    OwnerMarker marker = no_owner_marker;
    std::string partial_output = {};  // the result, written only by the final fusion: beside the
                                      // output, or in the folder where the output is to be
                                      // written in place
};

// Where a run may put its folder, in order: the first input's folder, the output's folder, the
// system's temporary folder (each once).
std::vector<std::string> scratch_places(const std::string& first_input, const std::string& output);

// The file beside the output, with the output's extension (which sets the fused image's format),
// for the scratch folder of that name.
std::string partial_output_path(const std::string& output, const std::string& folder_name);

// Creates a new folder in the first place that takes one, never reusing an existing one (and
// names the result beside the output or, where it is to be written into the output in place,
// inside the folder): a place
// fails when the folder cannot be made there, or when the tools could not take the path of the
// last of image_count aligned images in it (Windows' 260 characters). Its name cannot be taken
// for an intermediate image name in a tool's output. The error number is the first place's.
ScratchDir create_scratch_dir(const std::vector<std::string>& places, const std::string& output,
                              bool result_beside_output, int image_count);

// Removes the folder and whatever is left in it, and the partial output if it is still there;
// failures are ignored. The marker stays while anything else does.
void remove_scratch_dir(const ScratchDir& scratch);

// Removes every scratch folder in the places, other than the run's own, whose run has ended
// without removing it, with its partial output. Folders that only look like one (no marker, or
// not ours) and those of live runs stay as they are.
void sweep_abandoned_scratch_dirs(const std::vector<std::string>& places, const ScratchDir& own);

// Whether the run a marker records may still be going, though nobody holds its marker. Where
// locks reach every process that can see the folder (a disk of this machine's), a marker of this
// machine's that nobody holds is its run's no more. Elsewhere a run of another machine may always
// be, and so may one of another boot or other namespaces (clones of one machine image,
// containers), whose process numbers mean other processes; one of this run's boot and
// namespaces is while alive_here says so.
bool recorded_run_may_be_alive(const RunOwner& recorded, const RunOwner& own,
                               bool locks_reach_everyone,
                               bool (*alive_here)(const RunOwner& owner));
