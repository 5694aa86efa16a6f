#pragma once

#include <string>
#include <vector>

#include "pipeline/owner_record.h"
#include "platform/held_folders/held_folder.h"
#include "platform/markers_and_locks/owner_marker.h"
#include "platform/users/run_owner.h"

// A private folder for one run's intermediate images, or for its result beside the output, so
// that they never overwrite or delete a file of anyone else's, two runs on one folder never share
// an image, and no one who may write the folder it lies in can reach what the run writes in it.
// The run holds it open from its creation to its removal, and reaches everything in it through
// that (the tools through held_folder_path_for_tools). It holds an owner marker for its run's
// whole life, so that a later run can tell it is abandoned when its run was killed outright and
// sweep it away.

struct ScratchDir {
    HeldFolder folder;               // folder.folder is -1 when it could not be created
    std::string place;               // where it was made, as given
    unsigned long error_number = 0;  // why not: the system's error number
    OwnerMarker marker = no_owner_marker;
};

// Where a run may put its folder for intermediate images, in order: the folder the host chose
// (FOCUS_STACKER_SCRATCH), the first input's folder, the output's folder, the system's temporary
// folder (each once).
std::vector<std::string> scratch_places(const std::string& first_input, const std::string& output);

// The name of the result in its folder: the folder's name, "-partial" and the output's extension
// (which sets the fused image's format). Should the result not take the output's place, it is
// kept beside the folder under that name.
std::string partial_output_name(const std::string& output, const std::string& folder_name);

// Creates a new folder in the first place that takes one, never reusing an existing one: a place
// fails when the folder cannot be made there, or when the tools could not take the path of the
// last of image_count aligned images in it (Windows' 260 characters). Its name cannot be taken
// for an intermediate image name in a tool's output. The error number is the first place's. Its
// marker records the run's result in its folder beside the output, if any, so that a sweep of
// the folder takes that one too, and the output the run writes in place, if any, so that a sweep
// of a run stopped while it wrote it can put its earlier content back.
ScratchDir create_scratch_dir(const std::vector<std::string>& places, int image_count,
                              const std::string& result = "",
                              const InPlaceOutput& output_in_place = {});

// Removes the folder and whatever is left in it; failures are ignored. The marker stays while
// anything else does. A folder that holds the only copy of an earlier output written in place
// (which could go neither back nor beside the folder) stays whole, for a later run to put back.
void remove_scratch_dir(ScratchDir& scratch);

// Removes every scratch folder in the places, other than the run's own, whose run has ended
// without removing it (with the partial output its marker records beside an output, as earlier
// versions made one). Where that run was stopped while it wrote its output in place, the earlier
// content goes back into the output first, unless the output holds the result whole; where it
// cannot, it is kept beside the folder with the result, and a note line says where. Folders that
// only look like one (no marker, or not ours) and those of live runs stay as they are.
void sweep_abandoned_scratch_dirs(const std::vector<std::string>& places,
                                  const std::vector<std::string>& own_names);

// Whether the run a marker records may still be going, though nobody holds its marker. Where
// locks reach every process that can see the folder (a disk of this machine's), a marker of this
// machine's that nobody holds is its run's no more. Elsewhere a run of another machine may always
// be, and so may one of another boot or other namespaces (clones of one machine image,
// containers), whose process numbers mean other processes; one of this run's boot and
// namespaces is while alive_here says so.
bool recorded_run_may_be_alive(const RunOwner& recorded, const RunOwner& own,
                               bool locks_reach_everyone,
                               bool (*alive_here)(const RunOwner& owner));
