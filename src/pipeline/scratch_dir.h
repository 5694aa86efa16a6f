#pragma once

#include <string>

// A private folder for one run's intermediate images, so that they never overwrite or delete a
// file of anyone else's and two runs on one folder never share an image.

struct ScratchDir {
    std::string path;                // empty when it could not be created
    unsigned long error_number = 0;  // why not: the system's error number
};

// Creates a new folder inside parent, never reusing an existing one. Its name cannot be taken
// for an intermediate image name in a tool's output.
ScratchDir create_scratch_dir(const std::string& parent);

// Removes the folder and whatever is left in it; failures are ignored.
void remove_scratch_dir(const std::string& path);
