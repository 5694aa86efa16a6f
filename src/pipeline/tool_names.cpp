// The names the tools are given for a run's files, where they cannot take the stacker's own.

#include "pipeline/tool_names.h"

#include <algorithm>

#include "pipeline/command_lines.h"
#include "pipeline/paths.h"
#include "platform/files/path_queries.h"
#include "tool_runner/host_lines.h"

namespace {

bool all_taken(const std::vector<std::string>& paths, bool (*taken)(const std::string&)) {
    return std::all_of(paths.begin(), paths.end(), taken);
}

// Whether the tools open the file at the stacker's path by the name they get for it: a name alone
// by the length of the path it leads to, any other as it is.
bool tools_open(const ToolNames& names, const std::string& path) {
    const std::string name = tools_name(names, path);
    return name == file_name_of(name) && !names.current_folder.empty()
               ? tools_reach_path_length(join_path(names.current_folder, name))
               : tools_can_take_path(name);
}

std::string unsupported(const std::string& path, const std::string& as_named) {
    const std::string why = why_tools_cannot_take_path(path);
    return "ERR_UNSUPPORTED_PATH | " + printable_path(as_named) + (why.empty() ? "" : " | " + why);
}

// The images' folder: by its path where the tools take it, else as their current folder (any
// characters, where the paths stay short enough), else by its short form.
std::optional<std::string> name_images_folder(ToolNames& names, const HeldFolder& images,
                                              const std::vector<std::string>& inside) {
    if (all_taken(inside, tools_can_take_path)) {
        return std::nullopt;
    }
    const std::string folder = held_folder_path_for_tools(images);
    if (all_taken(inside, tools_reach_path_length)) {
        names.current_folder = images.path;
        names.folders.emplace_back(folder, "");
        return std::nullopt;
    }
    const std::string short_form = short_path_for_tools(folder);
    const bool short_form_serves =
        !short_form.empty() &&
        std::all_of(inside.begin(), inside.end(), [&short_form](const std::string& path) {
            return tools_can_take_path(join_path(short_form, file_name_of(path)));
        });
    if (!short_form_serves) {
        return unsupported(inside.front(), images.path);
    }
    names.folders.emplace_back(folder, short_form);
    return std::nullopt;
}

// The name a link to the frame at that index gets in the images' folder: "i", the index
// zero-padded to four digits, and the frame's extension where it is plain ASCII.
std::string frame_link_name(const std::string& frame, int index) {
    std::string digits = std::to_string(index);
    digits.insert(0, digits.size() < 4 ? 4 - digits.size() : 0, '0');
    const std::string extension = extension_of(frame);
    const bool plain =
        std::all_of(extension.begin() + (extension.empty() ? 0 : 1), extension.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    return "i" + digits + (plain ? extension : "");
}

// A frame by its path (from the root, where the tools run elsewhere than we do), by its short
// form, or by a link to it in the images' folder.
std::optional<std::string> name_frame(ToolNames& names, const HeldFolder& images,
                                      const std::string& frame, int index) {
    if (tools_can_take_path(tools_name(names, frame))) {
        return std::nullopt;
    }
    const std::string full = absolute_path(frame);
    const std::string short_form = short_path_for_tools(full);
    if (!short_form.empty()) {
        names.files.emplace_back(frame, short_form);
        return std::nullopt;
    }
    const std::string link = frame_link_name(frame, index);
    const std::string link_path = join_path(held_folder_path_for_tools(images), link);
    if (tools_open(names, link_path) && link_into_held_folder(images, frame, link) == 0) {
        names.files.emplace_back(frame, tools_name(names, link_path));
        return std::nullopt;
    }
    return unsupported(tools_can_take_path(frame) ? full : frame, frame);
}

}  // namespace

std::string tools_name(const ToolNames& names, const std::string& path) {
    for (const auto& [file, name] : names.files) {
        if (file == path) {
            return name;
        }
    }
    const std::string folder = parent_dir(path);
    for (const auto& [stackers, tools] : names.folders) {
        if (stackers == folder) {
            return tools.empty() ? file_name_of(path) : join_path(tools, file_name_of(path));
        }
    }
    // Tools that run in a folder of their own take any other path from the root.
    return names.current_folder.empty() ? path : absolute_path(path);
}

std::vector<std::string> tools_names(const ToolNames& names,
                                     const std::vector<std::string>& paths) {
    std::vector<std::string> named;
    named.reserve(paths.size());
    for (const std::string& path : paths) {
        named.push_back(tools_name(names, path));
    }
    return named;
}

std::optional<std::string> name_files_for_tools(ToolNames& names, const HeldFolder& images,
                                                int image_count, const HeldFolder& result_folder,
                                                const std::string& result_name,
                                                const std::vector<std::string>& inputs,
                                                const std::string& output) {
    const std::string images_folder = held_folder_path_for_tools(images);
    std::vector<std::string> inside{
        aligned_image_path(images_folder, std::max(image_count - 1, 0))};
    const bool result_among_images = result_folder.path == images.path;
    if (result_among_images) {
        inside.push_back(join_path(images_folder, result_name));
    }
    if (std::optional<std::string> refusal = name_images_folder(names, images, inside)) {
        return refusal;
    }
    if (!result_among_images) {
        const std::string folder = held_folder_path_for_tools(result_folder);
        if (!tools_can_take_path(tools_name(names, join_path(folder, result_name)))) {
            const std::string short_form = short_path_for_tools(folder);
            if (short_form.empty() || !tools_can_take_path(join_path(short_form, result_name))) {
                return unsupported(join_path(folder, result_name), output);
            }
            names.folders.emplace_back(folder, short_form);
        }
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (std::optional<std::string> refusal =
                name_frame(names, images, inputs[i], static_cast<int>(i))) {
            return refusal;
        }
    }
    return std::nullopt;
}

bool tools_can_be_led_to(const std::string& path) {
    return tools_can_take_path(path) || tools_reach_path_length(path) ||
           !short_path_for_tools(path).empty();
}

std::optional<std::string> name_run_files(ToolNames& names, RunFolders& folders,
                                          const std::string& result_name,
                                          const std::string& tool_dir,
                                          const std::vector<std::string>& inputs,
                                          const std::string& output, bool gpu) {
    const HeldFolder& images = folders.for_images().folder;
    if (std::optional<std::string> refusal =
            name_files_for_tools(names, images, static_cast<int>(inputs.size()),
                                 folders.for_result().folder, result_name, inputs, output)) {
        return refusal;
    }
    const bool renamed = !names.current_folder.empty() || !names.files.empty();
    if (renamed && inputs.size() > 1) {
        const std::string prefix =
            tools_name(names, join_path(held_folder_path_for_tools(images), "a"));
        if (const std::optional<std::size_t> input =
                input_past_command_line_limit(tool_dir, tools_names(names, inputs), prefix, gpu)) {
            return command_line_limit_refusal(inputs[*input]);
        }
    }
    return std::nullopt;
}
