#pragma once

#include <string>

#include "tool_runner/file_system.h"

// A private folder for one run's intermediate images, so that they never overwrite or delete a
// file of anyone else's and two runs on one folder never share an image. It holds an owner marker
// for its run's whole life, so that a later run can tell it is abandoned when its run was killed
// outright and sweep it away.

struct ScratchDir {
    std::string path;                // empty when it could not be created
    unsigned long error_number = 0;  // why not: the system's error number
    OwnerMarker marker = no_owner_marker;
};

// Creates a new folder inside parent, never reusing an existing one. Its name cannot be taken
// for an intermediate image name in a tool's output.
ScratchDir create_scratch_dir(const std::string& parent);

// Removes the folder and whatever is left in it; failures are ignored.
void remove_scratch_dir(const ScratchDir& scratch);

// Removes every scratch folder in parent, other than the run's own, whose run has ended without
// removing it. Folders that only look like one (no marker, or not ours) and those of live runs
// stay as they are.
void sweep_abandoned_scratch_dirs(const std::string& parent, const ScratchDir& own);
