// The stack from start to end: the scratch folder, the alignment, the fusions in batches that fit
// the memory, the result checked, given the first frame's metadata and put in the output's place.

#include "pipeline/focus_stack.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "image_files/image_completeness.h"
#include "image_files/image_formats.h"
#include "image_files/image_header.h"
#include "metadata/frame_metadata.h"
#include "pipeline/aligner_memory.h"
#include "pipeline/aligner_scale.h"
#include "pipeline/batch_plan.h"
#include "pipeline/command_lines.h"
#include "pipeline/fuser_threads.h"
#include "pipeline/fusion_memory.h"
#include "pipeline/fusions_at_once.h"
#include "pipeline/memory_claims.h"
#include "pipeline/paths.h"
#include "pipeline/result_metadata.h"
#include "pipeline/run_folders.h"
#include "pipeline/scratch_dir.h"
#include "pipeline/tool_milestones.h"
#include "pipeline/tool_names.h"
#include "platform/files/path_queries.h"
#include "platform/held_folders/held_folder.h"
#include "platform/memory_and_cpus/memory_budget.h"
#include "platform/output/output_place.h"
#include "tool_runner/host_lines.h"
#include "tool_runner/tool_runner.h"

namespace {

// The error line's message for a failed step (empty when there is none to write, as when we
// were asked to stop), or nothing when the step succeeded.
using Failure = std::optional<std::string>;

constexpr StageRange alignment_range{0, 40};

// The first of the paths where nothing is, or nothing when every one exists.
std::optional<std::string> first_missing(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (!path_exists(path)) {
            return path;
        }
    }
    return std::nullopt;
}

// A run succeeded when it wrote what it had to (missing_image names what it did not, as the
// user knows it) and, where its status counts, exited with status 0.
Failure judge_run(const char* tool, const ToolEnding& ending,
                  const std::optional<std::string>& missing_image, bool status_counts) {
    switch (ending.how) {
        case ToolEnding::How::out_of_memory:
            return "ERR_OUT_OF_MEMORY";
        case ToolEnding::How::os_error:
            return os_error_message(ending.code);
        case ToolEnding::How::stopped:
        case ToolEnding::How::set_aside:
            return "";
        case ToolEnding::How::exited:
        case ToolEnding::How::killed_by_signal:
            break;
    }
    const bool exited_well = ending.how == ToolEnding::How::exited && ending.code == 0;
    const bool status_ok = !status_counts || exited_well;
    if (status_ok && !missing_image) {
        return std::nullopt;
    }
    std::string message = "ERR_TOOL_FAILED | " + std::string(tool) + " " + describe_ending(ending);
    if (exited_well) {
        // Its last line then tells of its success, not of what went wrong.
        return message + " without writing " + printable_path(*missing_image);
    }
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

// The aligner's own exit status is not judged: it is done when every aligned image exists. Where
// an address-space limit holds it, its threads and heaps are chosen to fit; should it fail all the
// same on more than one thread, it is tried again on one thread.
Failure align_stack(const std::string& tool_dir, const std::vector<std::string>& inputs,
                    const HeldFolder& scratch, const ToolNames& names, bool gpu,
                    const std::vector<std::string>& aligned) {
    const std::optional<ImageShape> frame = image_file_shape(inputs.front());
    const int scale = aligner_scale(frame);
    const std::string line = alignment_command_line(
        tool_dir, tools_names(names, inputs),
        tools_name(names, join_path(held_folder_path_for_tools(scratch), "a")), gpu, scale);
    const std::optional<std::uint64_t> address_space = memory_budget().address_space;
    // Otherwise the aligner runs a thread for each CPU the run may use, each with its own heap.
    AlignerThreads plan = aligner_threads(frame, address_space, tool_thread_count());
    for (;;) {
        const int threads = static_cast<int>(plan.threads);
        const int heaps = static_cast<int>(plan.heaps);
        ToolEnding ending =
            run_tool({line, aligner_milestones(aligned, frame, scale, threads, heaps),
                      alignment_range, ToolSettings{plan.threads, plan.heaps}, names.current_folder,
                      aligner_modelled_seconds(static_cast<int>(aligned.size()), frame, scale,
                                               threads, heaps)});
        ending.last_line = folder_path_for_messages(scratch, ending.last_line);
        // Killed by the kernel's out-of-memory killer, the aligner says nothing.
        if (ran_out_of_memory(ending) && ending.how != ToolEnding::How::out_of_memory) {
            return "ERR_OUT_OF_MEMORY";
        }
        const std::optional<std::string> missing = first_missing(aligned);
        const Failure failure = judge_run(
            "align_image_stack", ending,
            missing ? std::optional<std::string>(folder_path_for_messages(scratch, *missing))
                    : std::nullopt,
            false);
        const bool may_fit_on_one = address_space && plan.threads > 1 &&
                                    (ending.how == ToolEnding::How::exited ||
                                     ending.how == ToolEnding::How::killed_by_signal ||
                                     ending.how == ToolEnding::How::out_of_memory);
        if (!failure || failure->empty() || !may_fit_on_one) {
            return failure;
        }
        plan = AlignerThreads{1, 0};
    }
}

// How long a fusion that ran out of memory beside other stacks may wait for them, in all.
constexpr std::chrono::minutes longest_wait_for_other_stacks{30};

// What the fusions of one run share: where the tools and the scratch folder are, the number of
// the next batch image (b0.tif, b1.tif, ... in the order they are made), the most images one
// fusion is now known to fit, and the peak this run claims in the machine's memory ledger.
struct Fusions {
    const std::string& tool_dir;
    const HeldFolder& scratch;
    const ToolNames& names;
    const std::string scratch_for_tools = held_folder_path_for_tools(scratch);
    int next_batch_image = 0;
    std::size_t images_per_fusion = unlimited_images;
    std::uint64_t planned_peak = 0;
    // How many later images' loading the fuser's first image's takes, for images of this run.
    double first_image_weight = 1.0;
    // The fuser's threads, as the plan chose them (0: as many as the run may use); 1 once a pair
    // ran out of address space.
    unsigned threads = 0;
    // Whether the fuser keeps the memory it frees (see room_to_keep_freed_memory), as planned.
    bool keeps_freed_memory = false;
    // Whether a level's fusions may run side by side: not once one of them ran out of memory
    // there, as the memory the plan measured did not hold them together.
    bool side_by_side = true;
    // Set at the first wait: a run whose own fusions take long still gets its whole wait.
    std::optional<std::chrono::steady_clock::time_point> waits_until = std::nullopt;
};

std::string new_batch_image(Fusions& fusions) {
    return batch_image_path(fusions.scratch_for_tools, fusions.next_batch_image++);
}

// The shape of images like this one, from its header, or else from its file's size.
ImageShape shape_of(const std::string& image) {
    return image_file_shape(image).value_or(shape_from_file_size(file_size(image).value_or(0)));
}

// The memory the tools have now, less what the other stacks on this machine have planned.
MemoryBudget budget_beside(std::uint64_t others) {
    MemoryBudget budget = memory_budget();
    if (budget.resident) {
        budget.resident = *budget.resident > others ? *budget.resident - others : 0;
    }
    return budget;
}

// Whether one fusion would take more images like this one once the files written so far were on
// disk: the aligned images just written hold a memory group's pages until the kernel has written
// them out, which it does on its own only after some seconds.
bool written_out_images_fit_more(const std::string& image) {
    return writing_out_fits_more(shape_of(image), memory_budget(), tool_thread_count());
}

// Whether the fuser may keep the memory it frees for reuse (glibc: MALLOC_MMAP_THRESHOLD_ and
// MALLOC_TRIM_THRESHOLD_ at 4 GiB), which made fusions of 24 MP frames 1.16-1.18 times as fast
// on 2 CPUs and on 15, for 8 % more resident memory than the model has (1.5 % at 1.9 MP): only
// where nothing limits a tool's address space (where the fuser's reservations are planned to the
// last stack) and the memory free, less what the other stacks on this machine have planned,
// holds the run's planned peak with a quarter to spare.
bool room_to_keep_freed_memory(std::uint64_t planned_peak, std::uint64_t others) {
    const MemoryBudget budget = budget_beside(others);
    if (budget.address_space) {
        return false;
    }
    return !budget.resident || 1.25 * static_cast<double>(planned_peak) <=
                                   static_cast<double>(usable_resident(*budget.resident));
}

// Whether what the other stacks on this machine planned is what these images lack: the memory
// free now is less than their fusion's and the others' planned peaks together. (A limit on each
// tool's address space, or plenty of free memory, is not theirs to give back.)
bool others_hold_what_it_needs(const std::vector<std::string>& images) {
    const std::uint64_t others = memory_other_stacks_have_yet_to_take();
    const std::optional<std::uint64_t> free_now = memory_budget().resident;
    return others > 0 && free_now &&
           usable_resident(*free_now) <
               fusion_resident_bytes(shape_of(images[0]), static_cast<int>(images.size())) + others;
}

// One fusion's tool run, as fuse runs it, with that many threads (0: as the plan chose).
ToolRun fusion_run(const Fusions& fusions, const std::vector<std::string>& images,
                   const std::string& output, StageRange range, unsigned threads = 0) {
    // The fuser names the images as it was given them.
    const std::vector<std::string> tools_images = tools_names(fusions.names, images);
    return ToolRun{
        fusion_command_line(fusions.tool_dir, tools_images, tools_name(fusions.names, output)),
        fuser_milestones(tools_images, fusions.first_image_weight),
        range,
        ToolSettings{threads > 0 ? threads : fusions.threads, 1, ThreadWaiting::passive,
                     fusions.keeps_freed_memory},
        fusions.names.current_folder,
        fusion_modelled_seconds(static_cast<int>(images.size()), image_file_shape(images[0]),
                                fusions.first_image_weight)};
}

// What a fusion that did not run out of memory came to. The tool's reason speaks of the file it
// was told to write; the user knows it as the output.
Failure judge_fusion(const Fusions& fusions, ToolEnding ending, const std::string& output,
                     const std::string& output_as_named) {
    const std::string tools_output = tools_name(fusions.names, output);
    const std::string& shown = output_as_named.empty() ? output : output_as_named;
    if (shown != tools_output) {
        for (std::size_t at = ending.last_line.find(tools_output); at != std::string::npos;
             at = ending.last_line.find(tools_output, at + shown.size())) {
            ending.last_line.replace(at, tools_output.size(), shown);
        }
    }
    ending.last_line = folder_path_for_messages(fusions.scratch, ending.last_line);
    const bool written = file_size(output).value_or(0) > 0;
    return judge_run(
        "enfuse", ending,
        written ? std::nullopt
                : std::optional<std::string>(output_as_named.empty()
                                                 ? folder_path_for_messages(fusions.scratch, output)
                                                 : output_as_named),
        true);
}

// One fusion. It succeeded when it exited with status 0 and wrote its image: a file of its own,
// new or created empty for it, so anything in it came from this run. Where the fuser runs out of
// memory on more than two images, their two halves are fused each into a batch image of its own
// and the two then joined, and so on down to pairs; from then on the run's fusions are held to
// what fits the memory measured then, so the rest of the level is not tried at its planned size
// first. A pair that runs out of memory under an address-space limit is tried again with one
// thread; one that runs out while other stacks hold memory waits for them and is tried again.
Failure fuse(Fusions& fusions, const std::vector<std::string>& images, const std::string& output,
             StageRange range, const std::string& output_as_named = "") {
    while (images.size() <= std::max<std::size_t>(fusions.images_per_fusion, 2)) {
        const ToolRun run = fusion_run(fusions, images, output, range);
        const ToolEnding ending = run_tool(run);
        if (!ran_out_of_memory(ending)) {
            const Failure failure = judge_fusion(fusions, ending, output, output_as_named);
            // The fusion's share is done: where it is a point or less, its own lines never
            // show it, and many such fusions would hold the bar still.
            if (!failure) {
                write_progress_line(range.to);
            }
            return failure;
        }
        if (images.size() > 2) {
            // The other stacks plan with what this run will take from now on.
            plan_with_other_stacks([&fusions, &images](std::uint64_t others) {
                const unsigned threads =
                    fusions.threads > 0 ? fusions.threads : tool_thread_count();
                fusions.images_per_fusion = std::min<std::size_t>(
                    images.size() - 1,
                    static_cast<std::size_t>(std::max(
                        images_one_fusion_fits(shape_of(images[0]), budget_beside(others), threads),
                        2)));
                return fusions.planned_peak = fusion_resident_bytes(
                           shape_of(images[0]), static_cast<int>(fusions.images_per_fusion));
            });
            break;
        }
        // Each of the fuser's threads reserves a stack of its own: a pair that found no room for
        // them may fit with one, which every later fusion keeps to.
        if (fusions.threads != 1 && tool_thread_count() > 1 && memory_budget().address_space) {
            fusions.threads = 1;
            continue;
        }
        const bool others_hold_it = others_hold_what_it_needs(images);
        if (others_hold_it && !fusions.waits_until) {
            fusions.waits_until = std::chrono::steady_clock::now() + longest_wait_for_other_stacks;
        }
        if (!others_hold_it || !wait_for_other_stacks(fusions.planned_peak, *fusions.waits_until)) {
            return stop_was_requested() ? Failure("") : Failure("ERR_OUT_OF_MEMORY");
        }
    }
    // Progress goes on from where the failed run left it, never back.
    const int from = std::clamp(last_progress_line(), range.from, range.to);
    const int third = (range.to - from) / 3;
    const auto middle = images.begin() + static_cast<long>(images.size() / 2);
    const std::vector<std::string> halves[] = {{images.begin(), middle}, {middle, images.end()}};
    std::vector<std::string> joined;
    std::vector<std::string> made;  // the batch images written here, removed once joined
    Failure failure;
    for (int at = 0; at < 2 && !failure; ++at) {
        const std::vector<std::string>& half = halves[at];
        // An image alone goes on as it is: a fusion of one would rewrite it whole, for nothing.
        if (half.size() == 1) {
            joined.push_back(half.front());
            continue;
        }
        made.push_back(new_batch_image(fusions));
        joined.push_back(made.back());
        const int start = from + third * at;
        failure = fuse(fusions, half, made.back(), {start, start + third});
    }
    if (!failure) {
        failure = fuse(fusions, joined, output, {from + 2 * third, range.to}, output_as_named);
    }
    remove_files(made);
    return failure;
}

// One fusion of a level: the images it reads, the batch image it writes, its share of progress.
struct LevelFusion {
    std::vector<std::string> images;
    std::string output;
    StageRange range;
};

// Runs the level's fusions side by side, as many at once as the CPUs the run may use and the
// memory allow, each with its share of the CPUs: the same fusions, with the same command lines,
// as one after another. Their planned peaks together are this run's claim meanwhile. Marks those
// that succeeded, their images removed at once. A fusion that fails stops the others and ends the
// run; one that runs out of memory stops them too, and leaves them, and every later fusion of
// the run, to fuse one at a time.
Failure fuse_side_by_side(Fusions& fusions, const std::vector<LevelFusion>& level,
                          std::vector<bool>& fused) {
    std::size_t largest = 0;
    for (const LevelFusion& fusion : level) {
        largest = std::max(largest, fusion.images.size());
    }
    const std::uint64_t planned_alone = fusions.planned_peak;
    FusionsAtOnce chosen;
    plan_with_other_stacks([&](std::uint64_t others) {
        const std::uint64_t peak = fusion_resident_bytes(shape_of(level.front().images.front()),
                                                         static_cast<int>(largest));
        const std::optional<std::uint64_t> room = usable_resident_room(budget_beside(others));
        // A fuser that keeps what it frees was given a quarter more room than its peak.
        const double margin = fusions.keeps_freed_memory ? 1.25 : 1.0;
        chosen =
            fusions_at_once(static_cast<int>(level.size()), tool_thread_count(), fusions.threads,
                            room, static_cast<std::uint64_t>(margin * static_cast<double>(peak)));
        return fusions.planned_peak =
                   std::max(planned_alone, peak * static_cast<std::uint64_t>(chosen.at_once));
    });
    Failure failure;
    if (chosen.at_once > 1) {
        std::vector<ToolRun> runs;
        for (const LevelFusion& fusion : level) {
            runs.push_back(fusion_run(fusions, fusion.images, fusion.output, fusion.range,
                                      chosen.threads_each));
        }
        bool out_of_memory = false;
        const std::vector<ToolEnding> endings = run_tools_side_by_side(
            runs, static_cast<std::size_t>(chosen.at_once),
            [&](std::size_t index, const ToolEnding& ending) {
                if (ran_out_of_memory(ending)) {
                    out_of_memory = true;
                    return false;
                }
                if (Failure judged = judge_fusion(fusions, ending, level[index].output, "")) {
                    failure = failure ? failure : judged;
                    return false;
                }
                fused[index] = true;
                remove_files(level[index].images);
                return true;
            });
        for (const ToolEnding& ending : endings) {
            if (ending.how == ToolEnding::How::stopped) {
                failure = "";
            }
        }
        fusions.side_by_side = !out_of_memory;
    }
    // The fusions to come plan as before.
    plan_with_other_stacks([&](std::uint64_t) { return fusions.planned_peak = planned_alone; });
    return failure;
}

// The fusions of one level of the plan: side by side where they may, else one after another.
// Each batch's images are removed once it is fused: a long series would otherwise hold every
// intermediate image on disk until the end.
Failure fuse_level(Fusions& fusions, const std::vector<LevelFusion>& level) {
    std::vector<bool> fused(level.size(), false);
    if (level.size() > 1 && fusions.side_by_side) {
        if (Failure failure = fuse_side_by_side(fusions, level, fused)) {
            return failure;
        }
    }
    for (std::size_t index = 0; index < level.size(); ++index) {
        if (fused[index]) {
            continue;
        }
        const LevelFusion& fusion = level[index];
        if (Failure failure = fuse(fusions, fusion.images, fusion.output, fusion.range)) {
            return failure;
        }
        remove_files(fusion.images);
    }
    return std::nullopt;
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

// The error for an output that the placement says may not take the result, or nothing.
std::optional<std::string> not_writable(const std::string& output, OutputPlacement placement) {
    if (placement != OutputPlacement::refused && placement != OutputPlacement::in_use) {
        return std::nullopt;
    }
    return "ERR_OUTPUT_NOT_WRITABLE | " + printable_path(output) +
           (placement == OutputPlacement::in_use ? " | in use by another program" : "");
}

// An error at the very end names the output, and where the result could be kept, where it is.
std::string commit_error(unsigned long error_number, const std::string& output,
                         const std::string& kept_result, const std::string& kept_earlier) {
    std::string message = os_error_message(error_number) + " | " + printable_path(output);
    if (!kept_result.empty()) {
        message += " | the stacked image is kept as " + printable_path(kept_result);
    }
    if (!kept_earlier.empty()) {
        message += " | the earlier output is kept as " + printable_path(kept_earlier);
    }
    return message;
}

// Where a run's result is made: a private folder of the run's, and the result's name in it.
struct ResultSpot {
    ScratchDir& holder;
    std::string name;
};

// The final fusion writes its own file inside a folder of the run's, which only a finished,
// whole result leaves for the output's place, in the way decided at the run's start: a stop or a
// failure meanwhile leaves an earlier result as it was.
Failure fuse_into_output(Fusions& fusions, const std::vector<std::string>& images,
                         const FrameMetadata& first_frame, int frame_count,
                         const ResultSpot& result, const OutputSpot& output, StageRange range) {
    const std::string result_path =
        join_path(held_folder_path_for_tools(result.holder.folder), result.name);
    if (Failure failure = fuse(fusions, images, result_path, range, printable_path(output.path))) {
        // A fuser that fails on a full disk says so in its own words, or not at all (libtiff's
        // exception ends it by SIGABRT).
        if (failure->rfind("ERR_TOOL_FAILED", 0) == 0 && disk_is_full(result_path)) {
            return "ERR_TOOL_FAILED | enfuse could not write its image, the disk is full: " +
                   printable_path(output.path);
        }
        return failure;
    }
    // The result is a photograph of the series: it says what the first frame says of itself. A
    // stack that cannot carry it is still the stack.
    write_result_metadata(first_frame, result_path, frame_count, output.path);
    if (Failure failure = check_result_whole(result_path, output.path)) {
        return failure;
    }
    // A host that has gone would never learn of the result: the earlier output stays.
    if (stop_was_requested() || host_stopped_reading()) {
        return "";
    }
    // An output its owner protected while the run worked is never replaced: the result is kept
    // beside, where the user can take it.
    const OutputPlacement now = placement_now(output);
    if (const std::optional<std::string> refused = not_writable(output.path, now)) {
        const bool kept =
            move_out_of_held_folder(result.holder.folder, result.name, result.name) == 0;
        std::string message = *refused;
        if (kept) {
            message += " | the stacked image is kept as " +
                       printable_path(join_path(result.holder.place, result.name));
        }
        return message;
    }
    std::string earlier_kept_as;
    const unsigned long error_number =
        put_result_in_place(result.holder.folder, result.name, output, earlier_kept_as);
    if (error_number == 0) {
        return std::nullopt;
    }
    // An output written in place may now be cut short: the result is kept beside its folder,
    // where the user can take it, out of what the run removes.
    const bool kept = move_out_of_held_folder(result.holder.folder, result.name, result.name) == 0;
    return commit_error(error_number, output.path,
                        kept ? join_path(result.holder.place, result.name) : "", earlier_kept_as);
}

Failure stack_into(ScratchDir& scratch, const ResultSpot& result, const ToolNames& names,
                   const std::string& tool_dir, const std::vector<std::string>& inputs,
                   const OutputSpot& output, bool gpu) {
    // Read before anything runs: the frame may be gone, or another file, when the result is made.
    const FrameMetadata first_frame = read_frame_metadata(inputs.front());
    std::vector<std::string> images = inputs;
    if (inputs.size() == 1) {
        // The aligner refuses a single image, and there is nothing to align it to.
        write_progress_line(alignment_range.to);
    } else {
        images = aligned_image_paths(held_folder_path_for_tools(scratch.folder), inputs.size());
        if (Failure failure = align_stack(tool_dir, inputs, scratch.folder, names, gpu, images)) {
            return failure;
        }
    }

    if (images.size() > 1 && written_out_images_fit_more(images[0])) {
        write_out_held_folder_files(scratch.folder);
    }
    FusionPlan plan;
    Fusions fusions{tool_dir, scratch.folder, names};
    plan_with_other_stacks([&plan, &fusions, &images](std::uint64_t others) {
        fusions.first_image_weight =
            fuser_first_image_weight(shape_of(images[0]), largest_block_a_tool_heap_reuses());
        // The fuser's threads with the plan: where each further thread's stack leaves room for
        // fewer images, the count whose plan is fastest.
        const FuserThreads chosen = choose_fuser_threads(
            static_cast<int>(images.size()), shape_of(images[0]), budget_beside(others),
            tool_thread_count(), fusions.first_image_weight);
        fusions.threads = chosen.threads;
        const int images_per_fusion =
            images.size() < 2 ? unlimited_images : chosen.images_per_fusion;
        const int at_once = planned_fusions_at_once(
            static_cast<int>(images.size()), images_per_fusion, shape_of(images[0]),
            tool_thread_count(), chosen.threads, budget_beside(others));
        plan = plan_fusion(static_cast<int>(images.size()), images_per_fusion,
                           fusions.first_image_weight, at_once);
        fusions.planned_peak = fusion_resident_bytes(shape_of(images[0]), largest_fusion(plan));
        // A fuser that keeps what it frees reuses every image's buffers: its first image takes
        // longer than the later ones at any size, and the progress shares follow.
        fusions.keeps_freed_memory = room_to_keep_freed_memory(fusions.planned_peak, others);
        if (fusions.keeps_freed_memory) {
            fusions.first_image_weight = fuser_first_image_weight(
                shape_of(images[0]), largest_block_a_tool_heap_reuses(true));
            plan = plan_fusion(static_cast<int>(images.size()), images_per_fusion,
                               fusions.first_image_weight, at_once);
        }
        return fusions.planned_peak;
    });
    for (std::size_t level = 0; level + 1 < plan.levels.size(); ++level) {
        std::vector<std::string> written;
        std::vector<LevelFusion> fusions_of_level;
        for (const FusionBatch& batch : plan.levels[level]) {
            if (batch.passes_on) {
                written.push_back(images[static_cast<std::size_t>(batch.first)]);
                continue;
            }
            const auto first = images.begin() + batch.first;
            written.push_back(new_batch_image(fusions));
            fusions_of_level.push_back(
                LevelFusion{{first, first + batch.size}, written.back(), batch.range});
        }
        if (Failure failure = fuse_level(fusions, fusions_of_level)) {
            return failure;
        }
        images = written;
    }
    return fuse_into_output(fusions, images, first_frame, static_cast<int>(inputs.size()), result,
                            output, plan.levels.back().front().range);
}

}  // namespace

bool focus_stack(const std::string& program_path, const std::vector<std::string>& inputs,
                 const std::string& output, bool gpu) {
    hold_stop_signals();
    // How the result takes the output's place is decided here, once, and kept to at the end.
    OutputSpot spot = hold_output_spot(output);
    // Protected since the arguments were checked: nothing runs.
    if (const std::optional<std::string> refused = not_writable(output, spot.placement)) {
        write_error_line(*refused);
        release_output_spot(spot);
        release_stop_signals();
        return false;
    }
    const std::vector<std::string> places = scratch_places(inputs.front(), output);
    RunFolders folders;
    make_run_folders(folders, places, spot, static_cast<int>(inputs.size()));
    Failure failure = folders.failure;
    ToolNames names;
    if (!failure) {
        ScratchDir& result_holder = folders.for_result();
        const ResultSpot result{result_holder,
                                partial_output_name(output, result_holder.folder.name)};
        failure = name_run_files(names, folders, result.name, parent_dir(program_path), inputs,
                                 output, gpu);
        if (!failure) {
            sweep_abandoned_scratch_dirs(
                places, {folders.scratch.folder.name, folders.beside_output.folder.name});
            // Tools that run in a folder of their own are started from the root too.
            const std::string tool_dir = names.current_folder.empty()
                                             ? parent_dir(program_path)
                                             : absolute_path(parent_dir(program_path));
            failure = stack_into(folders.for_images(), result, names, tool_dir, inputs, spot, gpu);
        }
    }
    drop_memory_claim();
    if (failure && !failure->empty()) {
        write_error_line(*failure);
    }
    remove_scratch_dir(folders.beside_output);
    remove_scratch_dir(folders.scratch);
    release_output_spot(spot);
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
