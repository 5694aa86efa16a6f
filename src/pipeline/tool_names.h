#pragma once

// The names the tools are given for a run's files. The tools are narrow programs: on Windows they
// take paths in the system's ANSI code page, of fewer than 260 characters, and a path outside
// either would reach them as another or none. Wherever the tools take the stacker's own paths
// (always, elsewhere than on Windows), they get those, and their command lines are as ever. Where
// not, they get names the run makes that they open exactly:
// - the intermediate images by their names alone, the tools running in the images' folder;
// - another folder of the run's by its short (8.3) form;
// - a frame by its short form, or else by a link to it in the images' folder ("i0000.tif", ...).
// Only a file none of these can name stops the run, before any tool runs.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/run_folders.h"
#include "platform/held_folders/held_folder.h"

struct ToolNames {
    // The folder the tools run in, or nothing for ours.
    std::string current_folder;
    // The stacker's path of a folder whose files the tools get under another (nothing: by their
    // names alone, in the current folder).
    std::vector<std::pair<std::string, std::string>> folders;
    // The stacker's path of a file and the name the tools get for it.
    std::vector<std::pair<std::string, std::string>> files;
};

// The name the tools get for the file at the stacker's path.
std::string tools_name(const ToolNames& names, const std::string& path);
std::vector<std::string> tools_names(const ToolNames& names, const std::vector<std::string>& paths);

// Names the run's files: its images' folder (for image_count frames), the folder the result
// (result_name) is fused into, and the frames, linking them into the images' folder where that is
// their only way. The error line's message where a file has no name the tools open.
std::optional<std::string> name_files_for_tools(ToolNames& names, const HeldFolder& images,
                                                int image_count, const HeldFolder& result_folder,
                                                const std::string& result_name,
                                                const std::vector<std::string>& inputs,
                                                const std::string& output);

// Whether the tools could be given some name for the path, once its folder is one of the run's:
// its own, its short form, or its name alone in the folder they run in.
bool tools_can_be_led_to(const std::string& path);

// The names of a run's files, in its folders, for its frames and the result named result_name;
// where they are not the stacker's own, the aligner's command line (the tools in tool_dir) is
// checked once more against the system's limit. The error line's message where the run must stop.
std::optional<std::string> name_run_files(ToolNames& names, RunFolders& folders,
                                          const std::string& result_name,
                                          const std::string& tool_dir,
                                          const std::vector<std::string>& inputs,
                                          const std::string& output, bool gpu);
