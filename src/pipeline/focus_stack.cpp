#include "pipeline/focus_stack.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "pipeline/aligner_scale.h"
#include "pipeline/batch_plan.h"
#include "pipeline/command_lines.h"
#include "pipeline/fusion_memory.h"
#include "pipeline/image_completeness.h"
#include "pipeline/image_header.h"
#include "pipeline/memory_claims.h"
#include "pipeline/paths.h"
#include "pipeline/scratch_dir.h"
#include "pipeline/tool_milestones.h"
#include "tool_runner/file_system.h"
#include "tool_runner/host_lines.h"
#include "tool_runner/memory_budget.h"
#include "tool_runner/tool_runner.h"

namespace {

// The error line's message for a failed step (empty when there is none to write, as when we
// were asked to stop), or nothing when the step succeeded.
using Failure = std::optional<std::string>;

constexpr StageRange alignment_range{0, 40};

bool all_exist(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (!path_exists(path)) {
            return false;
        }
    }
    return true;
}

// A run succeeded when it wrote what it had to and, where its status counts, exited with
// status 0.
Failure judge_run(const char* tool, const ToolEnding& ending, bool wrote_its_images,
                  bool status_counts) {
    switch (ending.how) {
        case ToolEnding::How::out_of_memory:
            return "ERR_OUT_OF_MEMORY";
        case ToolEnding::How::os_error:
            return os_error_message(ending.code);
        case ToolEnding::How::stopped:
            return "";
        case ToolEnding::How::exited:
        case ToolEnding::How::killed_by_signal:
            break;
    }
    const bool status_ok =
        !status_counts || (ending.how == ToolEnding::How::exited && ending.code == 0);
    if (status_ok && wrote_its_images) {
        return std::nullopt;
    }
    std::string message = "ERR_TOOL_FAILED | " + std::string(tool) + " " + describe_ending(ending);
    if (!ending.last_line.empty()) {
        // The tool's own reason, as it gave it last.
        message += ": " + ending.last_line;
    }
    return message;
}

std::vector<std::string> aligned_image_paths(const std::string& directory, std::size_t count) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
        paths.push_back(aligned_image_path(directory, static_cast<int>(i)));
    }
    return paths;
}

void remove_files(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        remove_file(path);
    }
}

// The image's shape from its header (TIFF, PNG, JPEG), when it has one.
std::optional<ImageShape> image_shape(const std::string& image) {
    return read_image_shape([&image](std::uint64_t offset, std::size_t size) {
        return read_file_part(image, offset, size);
    });
}

// The aligner's own exit status is not judged: it is done when every aligned image exists.
Failure align_stack(const std::string& tool_dir, const std::vector<std::string>& inputs,
                    const std::string& scratch, bool gpu, const std::vector<std::string>& aligned) {
    const std::optional<ImageShape> frame = image_shape(inputs.front());
    const int scale = aligner_scale(frame);
    const std::string line =
        alignment_command_line(tool_dir, inputs, join_path(scratch, "a"), gpu, scale);
    const ToolEnding ending =
        run_tool(line, aligner_milestones(aligned, frame, scale), alignment_range);
    // Killed by the kernel's out-of-memory killer, the aligner says nothing.
    if (ran_out_of_memory(ending)) {
        return "ERR_OUT_OF_MEMORY";
    }
    return judge_run("align_image_stack", ending, all_exist(aligned), false);
}

// How long a fusion that ran out of memory beside other stacks may wait for them, in all.
constexpr std::chrono::minutes longest_wait_for_other_stacks{30};

// What the fusions of one run share: where the tools and the scratch folder are, the number of
// the next batch image (b0.tif, b1.tif, ... in the order they are made), the most images one
// fusion is now known to fit, and the peak this run claims in the machine's memory ledger.
struct Fusions {
    const std::string& tool_dir;
    const std::string& scratch;
    int next_batch_image = 0;
    std::size_t images_per_fusion = unlimited_images;
    std::uint64_t planned_peak = 0;
    std::chrono::steady_clock::time_point waits_until =
        std::chrono::steady_clock::now() + longest_wait_for_other_stacks;
};

std::string new_batch_image(Fusions& fusions) {
    return batch_image_path(fusions.scratch, fusions.next_batch_image++);
}

// The shape of images like this one, from its header, or else from its file's size.
ImageShape shape_of(const std::string& image) {
    return image_shape(image).value_or(shape_from_file_size(file_size(image).value_or(0)));
}

// How many images one fusion can take in the memory the tools have now, less what the other
// stacks on this machine have planned, for images like this one.
int images_one_fusion_fits(const std::string& image) {
    const unsigned threads = std::max(std::thread::hardware_concurrency(), 1u);
    MemoryBudget budget = memory_budget();
    if (budget.resident) {
        const std::uint64_t others = memory_planned_by_other_stacks();
        budget.resident = *budget.resident > others ? *budget.resident - others : 0;
    }
    return images_one_fusion_fits(shape_of(image), budget, threads);
}

// Whether what the other stacks on this machine planned is what these images lack: the memory
// free now is less than their fusion's and the others' planned peaks together. (A limit on each
// tool's address space, or plenty of free memory, is not theirs to give back.)
bool others_hold_what_it_needs(const std::vector<std::string>& images) {
    const std::uint64_t others = memory_planned_by_other_stacks();
    const std::optional<std::uint64_t> free_now = memory_budget().resident;
    return others > 0 && free_now &&
           usable_resident(*free_now) <
               fusion_resident_bytes(shape_of(images[0]), static_cast<int>(images.size())) + others;
}

// One fusion. It succeeded when it exited with status 0 and wrote its image: a file of its own,
// new or created empty for it, so anything in it came from this run. Where the fuser runs out of
// memory on more than two images, their two halves are fused each into a batch image of its own
// and the two then joined, and so on down to pairs; from then on the run's fusions are held to
// what fits the memory measured then, so the rest of the level is not tried at its planned size
// first. A pair that runs out of memory while other stacks hold memory waits for them and is
// tried again.
// The tool's reason speaks of the file it was told to write; the user knows it as the output.
Failure fuse(Fusions& fusions, const std::vector<std::string>& images, const std::string& output,
             StageRange range, const std::string& output_as_named = "") {
    while (images.size() <= std::max<std::size_t>(fusions.images_per_fusion, 2)) {
        const std::string line = fusion_command_line(fusions.tool_dir, images, output);
        ToolEnding ending = run_tool(line, fuser_milestones(images), range);
        if (!output_as_named.empty()) {
            for (std::size_t at = ending.last_line.find(output); at != std::string::npos;
                 at = ending.last_line.find(output, at + output_as_named.size())) {
                ending.last_line.replace(at, output.size(), output_as_named);
            }
        }
        if (!ran_out_of_memory(ending)) {
            return judge_run("enfuse", ending, file_size(output).value_or(0) > 0, true);
        }
        if (images.size() > 2) {
            fusions.images_per_fusion = std::min<std::size_t>(
                images.size() - 1,
                static_cast<std::size_t>(std::max(images_one_fusion_fits(images[0]), 2)));
            // The other stacks plan with what this run will take from now on.
            fusions.planned_peak = fusion_resident_bytes(
                shape_of(images[0]), static_cast<int>(fusions.images_per_fusion));
            claim_memory(fusions.planned_peak);
            break;
        }
        if (!others_hold_what_it_needs(images) ||
            !wait_for_other_stacks(fusions.planned_peak, fusions.waits_until)) {
            return stop_was_requested() ? Failure("") : Failure("ERR_OUT_OF_MEMORY");
        }
    }
    // Progress goes on from where the failed run left it, never back.
    const int from = std::clamp(last_progress_line(), range.from, range.to);
    const int third = (range.to - from) / 3;
    const auto middle = images.begin() + static_cast<long>(images.size() / 2);
    const std::vector<std::string> halves[] = {{images.begin(), middle}, {middle, images.end()}};
    std::vector<std::string> joined;
    Failure failure;
    for (const std::vector<std::string>& half : halves) {
        joined.push_back(new_batch_image(fusions));
        const int start = from + third * static_cast<int>(joined.size() - 1);
        if ((failure = fuse(fusions, half, joined.back(), {start, start + third}))) {
            break;
        }
    }
    if (!failure) {
        failure = fuse(fusions, joined, output, {from + 2 * third, range.to}, output_as_named);
    }
    remove_files(joined);
    return failure;
}

// Below this much room, a file cut short was cut by a full disk.
constexpr std::uint64_t nearly_full_bytes = 16 << 20;

// The file's folder, as the fuser may have removed the file.
bool disk_is_full(const std::string& path) {
    return free_space(join_path(parent_dir(path), ".")).value_or(nearly_full_bytes) <
           nearly_full_bytes;
}

// The result as the fuser left it: a file cut short (a full disk under a writer that did not
// notice) is no result.
Failure check_result_whole(const std::string& result, const std::string& output) {
    const std::uint64_t size = file_size(result).value_or(0);
    const ImageCompleteness completeness = check_image_completeness(
        [&result](std::uint64_t offset, std::size_t bytes) {
            return read_file_part(result, offset, bytes);
        },
        size);
    if (completeness != ImageCompleteness::incomplete) {
        return std::nullopt;
    }
    return "ERR_TOOL_FAILED | enfuse wrote an incomplete image" +
           std::string(disk_is_full(result) ? ", the disk is full" : "") + ": " +
           printable_path(output);
}

// An error at the very end names the output, and where the result could be kept, where it is.
std::string commit_error(unsigned long error_number, const std::string& output,
                         const std::string& kept_result) {
    std::string message = os_error_message(error_number) + " | " + printable_path(output);
    if (!kept_result.empty()) {
        message += " | the stacked image is kept as " + printable_path(kept_result);
    }
    return message;
}

// The final fusion writes its own file (beside the output, or in the scratch folder where the
// output is to be written in place), which only a finished, whole result puts in the output's
// place: a stop or a failure meanwhile leaves an earlier result as it was.
Failure fuse_into_output(Fusions& fusions, const std::vector<std::string>& images,
                         ScratchDir& scratch, const std::string& output, StageRange range) {
    if (Failure failure =
            fuse(fusions, images, scratch.partial_output, range, printable_path(output))) {
        // A fuser that fails on a full disk says so in its own words, or not at all (libtiff's
        // exception ends it by SIGABRT).
        if (failure->rfind("ERR_TOOL_FAILED", 0) == 0 && disk_is_full(scratch.partial_output)) {
            return "ERR_TOOL_FAILED | enfuse could not write its image, the disk is full: " +
                   printable_path(output);
        }
        return failure;
    }
    if (Failure failure = check_result_whole(scratch.partial_output, output)) {
        return failure;
    }
    if (stop_was_requested()) {
        return "";
    }
    if (output_placement(output) == OutputPlacement::write_in_place) {
        const unsigned long error_number = write_file_in_place(scratch.partial_output, output);
        if (error_number == 0) {
            return std::nullopt;
        }
        // The output may now be cut short: the result is kept where the user can take it.
        const std::string kept =
            join_path(parent_dir(scratch.path),
                      file_name_of(partial_output_path(output, file_name_of(scratch.path))));
        const bool moved = replace_file(scratch.partial_output, kept) == 0;
        return commit_error(error_number, output, moved ? kept : "");
    }
    if (const unsigned long error_number = replace_file(scratch.partial_output, output)) {
        // Kept beside the output, not swept with the folder.
        const std::string kept = scratch.partial_output;
        scratch.partial_output.clear();
        return commit_error(error_number, output, kept);
    }
    return std::nullopt;
}

Failure stack_into(ScratchDir& scratch, const std::string& tool_dir,
                   const std::vector<std::string>& inputs, const std::string& output, bool gpu) {
    std::vector<std::string> images = inputs;
    if (inputs.size() == 1) {
        // The aligner refuses a single image, and there is nothing to align it to.
        write_progress_line(alignment_range.to);
    } else {
        images = aligned_image_paths(scratch.path, inputs.size());
        if (Failure failure = align_stack(tool_dir, inputs, scratch.path, gpu, images)) {
            return failure;
        }
    }

    const FusionPlan plan =
        plan_fusion(static_cast<int>(images.size()),
                    images.size() < 2 ? unlimited_images : images_one_fusion_fits(images[0]));
    Fusions fusions{tool_dir, scratch.path};
    fusions.planned_peak = fusion_resident_bytes(shape_of(images[0]), largest_fusion(plan));
    claim_memory(fusions.planned_peak);
    for (std::size_t level = 0; level + 1 < plan.levels.size(); ++level) {
        std::vector<std::string> written;
        for (const FusionBatch& batch : plan.levels[level]) {
            if (batch.passes_on) {
                written.push_back(images[static_cast<std::size_t>(batch.first)]);
                continue;
            }
            const auto first = images.begin() + batch.first;
            const std::vector<std::string> batch_inputs(first, first + batch.size);
            written.push_back(new_batch_image(fusions));
            if (Failure failure = fuse(fusions, batch_inputs, written.back(), batch.range)) {
                return failure;
            }
            // Long series would otherwise hold every intermediate image on disk until the end.
            remove_files(batch_inputs);
        }
        images = written;
    }
    return fuse_into_output(fusions, images, scratch, output, plan.levels.back().front().range);
}

}  // namespace

bool focus_stack(const std::string& program_path, const std::vector<std::string>& inputs,
                 const std::string& output, bool gpu) {
    hold_stop_signals();
    const std::vector<std::string> places = scratch_places(inputs.front(), output);
    const bool result_beside_output = output_placement(output) != OutputPlacement::write_in_place;
    ScratchDir scratch =
        create_scratch_dir(places, output, result_beside_output, static_cast<int>(inputs.size()));
    if (scratch.path.empty()) {
        write_error_line(os_error_message(scratch.error_number));
        release_stop_signals();
        return false;
    }
    sweep_abandoned_scratch_dirs(places, scratch);
    // Made now, so that an output folder we may not write stops the run before the alignment.
    const unsigned long reserve_error = create_new_file(scratch.partial_output);
    if (reserve_error != 0) {
        scratch.partial_output.clear();  // a file of that name is not ours to remove
    }
    const Failure failure =
        reserve_error != 0 ? Failure(os_error_message(reserve_error))
                           : stack_into(scratch, parent_dir(program_path), inputs, output, gpu);
    drop_memory_claim();
    if (failure && !failure->empty()) {
        write_error_line(*failure);
    }
    remove_scratch_dir(scratch);
    if (failure) {
        // A stop signal that came meanwhile ends the program here, with nothing left behind.
        release_stop_signals();
        return false;
    }
    // The result has taken the output's place: the run has succeeded, whatever stop came since.
    release_stop_signals_after_success();
    write_progress_line(100);
    return true;
}
