// The milestones of the aligner's and the fuser's output, and the cost model that gives each its
// share of the run's progress.

#include "pipeline/tool_milestones.h"

#include <algorithm>
#include <cmath>

#include "pipeline/command_lines.h"
#include "pipeline/paths.h"

namespace {

// The cost model's coefficients, fitted by bench/fit_phase_model.py --cpus 2,all to the real
// tools on the generator's series (8 x 1600x900, 3 x 4000x3000, 20 x 1200x800, 45 x 800x600, 4 x
// 320x240, 6 x 2400x1600, 2 x 3000x2000 and 4 x 640x480 at 8 bits, 8 x 6000x4000 at 16, on 2
// CPUs and on 15, both tools in one round, 2027-01-04): seconds of that machine, the aligner's on
// 2 threads, of 8-bit frames. Within one tool only the ratios set the shares; between the tools,
// the seconds foretell a fusion's pace from the aligner's (the fuser's hardly depend on its
// threads: 1.36 s on 15 CPUs against 1.42 s on 2 for 8 x 1600x900).
// The shares they give lie within 4 % of the run of the measured ones at every phase's end on 2
// CPUs, and within 9 % on 15 (before the CPU count was an input: 5 % and 12 %). The generator's
// 24 MP frames, upscaled from a smaller photograph, find their control points in a third of the
// time their size foretells (19 to 27 % off): content no model of size can know.
//   control points  (frames - 1) x (per_pair + per_pair_scaled_megapixel x scaled megapixels)
//   optimiser       frames x per_frame + frames^3 x per_frame_cubed, until the first pair's
//                   grid is searched; then frames x good matches x per_match_and_frame, the
//                   good matches all pairs' grids will find foretold by those found so far
//   remap and save  frames x (per_frame + per_megapixel x megapixels x depth weight)
constexpr double control_points_per_pair = 0.09969;
constexpr double control_points_per_scaled_megapixel = 2.251;
constexpr double optimiser_per_frame = 0.009682;
constexpr double optimiser_per_frame_cubed = 0.0005909;
constexpr double optimiser_per_match_and_frame = 2.824e-5;
constexpr double remap_per_frame = 0.004934;
constexpr double remap_per_megapixel = 0.1693;
// Of each phase's time on 2 threads, the share that more threads do not shorten (Amdahl's law:
// time(T) = time(2) x (serial + (1 - serial) x 2 / T)), the median over the series measured on 2
// CPUs and on 15: the optimiser runs on one thread, the control points on several for part of
// their time, the remapping on all for most of it.
constexpr double control_points_serial_share = 0.509;
constexpr double optimiser_serial_share = 1.0;
constexpr double remap_serial_share = 0.26;
// What a 16-bit frame's megapixel costs the remapping and saving against an 8-bit one's: 1.17 on
// 8 x 6000x4000, 1.2 on 8 x 1600x900 (2 CPUs, the same frames at either depth); the control
// points cost the same at either depth (1.06 x on 8 x 1600x900).
constexpr double remap_16_bit_weight = 1.17;
// Of a frame's turn in the remapping phase, the loading takes little, the remapping most and the
// saving the rest (measured with bench/tool_phases.py --print-lines on 2 x 4000x3000, 8 x
// 1600x900 and 12 x 2400x1600 at 16 bits: remapping 70 to 80 %, saving 19 to 29 %): per mille of
// the turn gone by when each line comes.
constexpr int remapping_comes_at_of_frame = 15;
constexpr int saving_comes_at_of_frame = 770;
//   loading   images x megapixels x fuser_loading, and so on; the collapse and saving once.
// Its 16-bit images cost about what 8-bit ones do (1.04 x, the same 8 x 1600x900 frames at either
// depth on 2 CPUs): it works in floating point either way.
constexpr double fuser_loading = 0.1049;
constexpr double fuser_mask = 0.002154;
constexpr double fuser_pyramids = 0.01692;
constexpr double fuser_collapse = 0.04972;
// The fuser maps an image's buffers fresh for the first image; where its heap keeps them once
// freed, every later image reuses them and loads a little faster. Measured with
// bench/fuser_first_image.py (the first image against the median of the later ones) on the fuser
// as it now runs (its idle threads passive, and keeping what it frees where memory allows):
// 1.10 x on 4 x 12 MP and 1.12 x on 4 x 1.9 MP on 15 CPUs, 1.12 x and 1.17 x on 2 (2027-01-03).
// With spinning threads on 2 CPUs it was 1.65 to 2.4 x (2026-12-18); where each image's buffers
// are mapped afresh, 0.93 to 1.05 x. An image's largest buffer per sample of an aligned image (its
// alpha channel included), from where that changes.
constexpr double fuser_first_image_where_reused = 1.15;
constexpr double fuser_block_bytes_per_sample_8 = 2.6;
constexpr double fuser_block_bytes_per_sample_16 = 7.0;

// A frame whose header cannot be read: a camera's usual size.
constexpr double unknown_megapixels = 12.0;

// The optimiser prints a line after each of its iterations: about as many for any series
// (16 to 18 measured, from 3 to 45 frames).
constexpr int optimiser_iteration_lines = 17;

// The aligner prints a line for each cell of its grid as it looks there for a pair's control
// points ("Number of good matches: 8, bad matches: 4"), of about 42 bytes, through its buffered
// standard output, so they come a few kilobytes at a time; each chunk of them counts once.
constexpr int grid_lines_per_pair = aligner_grid_size * aligner_grid_size;
constexpr int grid_line_bytes = 42;
constexpr int grid_chunks_per_pair =
    grid_lines_per_pair * grid_line_bytes / static_cast<int>(chunk_size);

int per_mille(double part, double whole) {
    return whole > 0 ? static_cast<int>(std::lround(1000 * part / whole)) : 0;
}

double thread_factor(double serial_share, int threads) {
    return serial_share + (1 - serial_share) * 2.0 / std::max(threads, 1);
}

}  // namespace

AlignerShares aligner_shares(int frames, double megapixels, int scale, int threads, int bits,
                             int heaps) {
    const double n = std::max(frames, 1);
    const bool sixteen = bits > 8;
    const double scaled = megapixels / std::pow(4.0, scale);
    // Threads that share fewer heaps than they are find their control points about as fast as
    // that many threads would (they allocate as they go), and remap at the speed of them all.
    const int control_point_threads = heaps > 0 && heaps < threads ? heaps : threads;
    const double control_points =
        thread_factor(control_points_serial_share, control_point_threads) * (n - 1) *
        (control_points_per_pair + control_points_per_scaled_megapixel * scaled);
    const double optimiser_factor = thread_factor(optimiser_serial_share, threads);
    const double optimiser =
        optimiser_factor * (n * optimiser_per_frame + n * n * n * optimiser_per_frame_cubed);
    const double remap = thread_factor(remap_serial_share, threads) * n *
                         (remap_per_frame +
                          remap_per_megapixel * megapixels * (sixteen ? remap_16_bit_weight : 1.0));
    const double total = control_points + optimiser + remap;
    const int control_points_end = per_mille(control_points, total);
    return {control_points_end,
            std::max(control_points_end, per_mille(control_points + optimiser, total)),
            total > 0 ? 1000 * n * optimiser_factor * optimiser_per_match_and_frame / total : 0.0,
            total};
}

namespace {

double megapixels_of(const std::optional<ImageShape>& frame) {
    return frame ? double(frame->width) * frame->height / 1e6 : unknown_megapixels;
}

AlignerShares frames_shares(int frames, const std::optional<ImageShape>& frame, int scale,
                            int threads, int heaps) {
    return aligner_shares(frames, megapixels_of(frame), scale, threads,
                          frame ? int(frame->bits) : 8, heaps);
}

}  // namespace

double aligner_modelled_seconds(int frames, const std::optional<ImageShape>& frame, int scale,
                                int threads, int heaps) {
    return frames_shares(frames, frame, scale, threads, heaps).seconds;
}

ToolMilestones aligner_milestones(const std::vector<std::string>& aligned_images,
                                  const std::optional<ImageShape>& frame, int scale, int threads,
                                  int heaps) {
    const int frames = static_cast<int>(aligned_images.size());
    const AlignerShares shares = frames_shares(frames, frame, scale, threads, heaps);
    // The aligner names each image it saves by its file name; another version may give the path.
    std::vector<std::string> names;
    for (const std::string& image : aligned_images) {
        names.push_back(file_name_of(image));
        names.push_back(image);
    }
    return {
        // The pair's grid cells as they are searched, a few kilobytes at a time, and the pair
        // itself, half as it starts and whole once done, spread over the same time: the further
        // of the two counts.
        {"Number of good matches: ",
         {},
         (frames - 1) * grid_chunks_per_pair,
         shares.control_points_end},
        {"Creating control points between ", {}, frames - 1, shares.control_points_end, true, true},
        // "after 3 iteration(s):". Once the first pair's grid is searched, the optimiser's time
        // follows the good matches all pairs' grids will find, foretold by those found so far
        // (the numbers of the first kind's lines, the grid's).
        {"after ",
         {},
         optimiser_iteration_lines,
         shares.optimiser_end,
         false,
         false,
         1000,
         {0, shares.optimiser_per_mille_per_match, (frames - 1) * grid_lines_per_pair,
          grid_lines_per_pair}},
        // Each frame's turn: a line as its loading, its remapping and its saving begin.
        {"loading ", {}, frames, 1000, false, false, 0},
        {"remapping ", {}, frames, 1000, false, false, remapping_comes_at_of_frame},
        {"saving ", names, frames, 1000, false, false, saving_comes_at_of_frame},
        // Its last words: a version that says less of the frames still ends its run's share.
        {"Written aligned images to files with prefix", {}, 1, 1000},
    };
}

double fuser_first_image_weight(const ImageShape& shape, std::uint64_t largest_reused_block) {
    const double per_sample = shape.bits <= 8    ? fuser_block_bytes_per_sample_8
                              : shape.bits <= 16 ? fuser_block_bytes_per_sample_16
                                                 : 2 * fuser_block_bytes_per_sample_16;
    const double block = double(shape.width) * shape.height * shape.channels * per_sample;
    return block > 0 && block <= double(largest_reused_block) ? fuser_first_image_where_reused
                                                              : 1.0;
}

ToolMilestones fuser_milestones(const std::vector<std::string>& images, double first_image_weight) {
    const int count = static_cast<int>(images.size());
    std::vector<std::string> names;
    for (const std::string& image : images) {
        names.push_back(file_argument_text(image));
    }
    const auto later = names.begin() + std::min(count, 1);
    const std::vector<std::string> first_name(names.begin(), later);
    const std::vector<std::string> later_names(later, names.end());
    const double first_loading = count > 0 ? first_image_weight * fuser_loading : 0.0;
    const double loading = first_loading + static_cast<double>(later_names.size()) * fuser_loading;
    const double mask = count * fuser_mask;
    const double pyramids = count * fuser_pyramids;
    const double total = loading + mask + pyramids + fuser_collapse;
    // The first image's loading, then the later ones' (a kind without names would take any
    // image's line: a fusion of one image has none).
    ToolMilestones milestones = {{"enfuse: info: loading next image: ", first_name,
                                  static_cast<int>(first_name.size()),
                                  per_mille(first_loading, total), true, true}};
    if (!later_names.empty()) {
        milestones.push_back({"enfuse: info: loading next image: ", later_names,
                              static_cast<int>(later_names.size()), per_mille(loading, total), true,
                              true});
    }
    milestones.push_back(
        {"enfuse: info: creating hard blend mask", {}, 1, per_mille(loading + mask, total)});
    // Two per image: its mask's and the blend's so far.
    milestones.push_back({"enfuse: info: generating Gaussian pyramid",
                          {},
                          2 * count,
                          per_mille(loading + mask + pyramids, total),
                          true,
                          true});
    // The collapse, and then the saving, follow this line: it starts the fusion's last phase.
    milestones.push_back({"enfuse: info: collapsing Laplacian pyramid", {}, 1, 1000, true, true});
    return milestones;
}

double fusion_modelled_seconds(int images, const std::optional<ImageShape>& shape,
                               double first_image_weight) {
    return fusion_cost(images, first_image_weight) * megapixels_of(shape);
}

double fusion_cost(int images, double first_image_weight) {
    if (images <= 0) {
        return fuser_collapse;
    }
    return (images - 1 + first_image_weight) * fuser_loading +
           images * (fuser_mask + fuser_pyramids) + fuser_collapse;
}
