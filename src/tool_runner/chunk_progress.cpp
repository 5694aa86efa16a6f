// A tool's output scanned chunk by chunk into progress lines, with each phase's share revised as
// the tool's own numbers come.

#include "tool_runner/chunk_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tool_runner/host_lines.h"

namespace {

// Where the phase of that kind starts, by where each kind ends: where the last kind before it
// ends that does not end with the kind after it (as per_mille_of_run spreads them).
int phase_start(const std::vector<int>& ends, std::size_t of_kind) {
    int starts_at = 0;
    for (std::size_t kind = 0; kind < of_kind; ++kind) {
        if (ends[kind + 1] != ends[kind]) {
            starts_at = ends[kind];
        }
    }
    return starts_at;
}

// Where the counts put the run; begun work (a line that starts its work) is credited as its
// milestone says, but for no more than begun_cap per mille of the run (0: not at all).
std::int64_t per_mille_of_run(const ToolMilestones& milestones, const std::vector<int>& counts,
                              std::int64_t begun_cap) {
    std::int64_t reached = 0;
    int kind_starts_at = 0;
    for (std::size_t kind = 0; kind < milestones.size(); ++kind) {
        const Milestone& milestone = milestones[kind];
        const std::int64_t width = milestone.ends_at - kind_starts_at;
        // In per mille of a line's turn.
        const std::int64_t lines = std::min(counts[kind], milestone.expected);
        std::int64_t turns = lines > 0 ? (lines - 1) * 1000 + milestone.comes_at_of_turn : 0;
        if (milestone.counts_once_done) {
            const bool later_seen = std::any_of(counts.begin() + static_cast<long>(kind) + 1,
                                                counts.end(), [](int later) { return later > 0; });
            const std::int64_t begun =
                !milestone.half_at_start ? 0
                : width > 0
                    ? std::min<std::int64_t>(500, begun_cap * 1000 * milestone.expected / width)
                    : std::min<std::int64_t>(500, begun_cap);
            turns = later_seen ? 1000 * std::int64_t{milestone.expected}
                               : std::max<std::int64_t>(lines * 1000 - 1000 + begun, 0);
        }
        if (milestone.expected > 0 && turns > 0) {
            reached =
                std::max(reached, kind_starts_at + width * turns / (1000 * milestone.expected));
        }
        // A kind that ends where the one before it ends spreads over the same time.
        if (kind + 1 < milestones.size() && milestones[kind + 1].ends_at != milestone.ends_at) {
            kind_starts_at = milestone.ends_at;
        }
    }
    return reached;
}

// Where the milestones put the run, in per mille of it: a line that starts its work shows half of
// that work's turn done, but no more than most_points_for_work_begun of the range.
std::int64_t reached_per_mille(StageRange range, const ToolMilestones& milestones,
                               const std::vector<int>& counts) {
    const std::int64_t width = range.to - range.from;
    const std::int64_t cap = width > most_points_for_work_begun
                                 ? 1000 * most_points_for_work_begun / width
                                 : std::int64_t{1000};
    return per_mille_of_run(milestones, counts, cap);
}

// The same, but for work that has only begun, which counts nothing.
std::int64_t done_per_mille(const ToolMilestones& milestones, const std::vector<int>& counts) {
    return per_mille_of_run(milestones, counts, 0);
}

using Seconds = std::chrono::duration<double>;

int value_at(StageRange range, std::int64_t per_mille) {
    return range.from + static_cast<int>((range.to - range.from) * per_mille / 1000);
}

// The least per mille of the range that value_at turns into the value (0 below the range, 1000
// beyond it).
std::int64_t per_mille_at(StageRange range, int value) {
    const std::int64_t width = range.to - range.from;
    if (width <= 0) {
        return 0;
    }
    return std::clamp<std::int64_t>(((std::int64_t{value} - range.from) * 1000 + width - 1) / width,
                                    0, 1000);
}

}  // namespace

namespace {

// Where each kind ends as ends_for_numbers has them, and how long the run is foretold to be, in
// per mille of the run as planned.
struct Respread {
    std::vector<int> ends;
    double run_per_mille;
};

Respread respread_for_numbers(const ToolMilestones& milestones,
                              const std::vector<int>& planned_ends,
                              const std::vector<NumbersSeen>& numbers) {
    // Each revised phase [start, end] of the plan becomes new_width long; every end is moved in
    // the plan's per mille, then all are spread over the run's thousand again.
    struct Stretch {
        std::size_t kind;
        double start, end, new_width;
    };
    std::vector<Stretch> stretches;
    for (std::size_t kind = 0; kind < milestones.size(); ++kind) {
        const Milestone::PhaseFromNumbers& from = milestones[kind].phase_from_numbers;
        if (from.kind < 0 || static_cast<std::size_t>(from.kind) >= numbers.size()) {
            continue;
        }
        const NumbersSeen& seen = numbers[static_cast<std::size_t>(from.kind)];
        if (seen.lines <= 0 || seen.lines < from.known_after) {
            continue;
        }
        const double foretold =
            static_cast<double>(seen.sum) * std::max(from.lines, seen.lines) / seen.lines;
        // However many numbers come, the other phases keep a share of the run.
        const double new_width = std::clamp(from.per_mille_per_number * foretold, 0.0, 1e6);
        stretches.push_back({kind, static_cast<double>(phase_start(planned_ends, kind)),
                             static_cast<double>(planned_ends[kind]), new_width});
    }
    if (stretches.empty()) {
        return {planned_ends, 1000};
    }
    const auto moved = [&](std::size_t kind, double end) {
        double at = end;
        for (const Stretch& stretch : stretches) {
            const double width = stretch.end - stretch.start;
            if (kind < stretch.kind && end <= stretch.start) {
                continue;
            }
            if (end >= stretch.end || width <= 0) {
                at += stretch.new_width - width;
            } else {
                at += (end - stretch.start) * (stretch.new_width / width - 1);
            }
        }
        return at;
    };
    const double whole = moved(planned_ends.size() - 1, 1000);
    if (!(whole > 0)) {
        return {planned_ends, 1000};
    }
    std::vector<int> ends(planned_ends.size());
    for (std::size_t kind = 0; kind < ends.size(); ++kind) {
        ends[kind] = static_cast<int>(
            std::lround(std::clamp(1000 * moved(kind, planned_ends[kind]) / whole, 0.0, 1000.0)));
    }
    return {ends, whole};
}

}  // namespace

std::vector<int> ends_for_numbers(const ToolMilestones& milestones,
                                  const std::vector<int>& planned_ends,
                                  const std::vector<NumbersSeen>& numbers) {
    return respread_for_numbers(milestones, planned_ends, numbers).ends;
}

double foretold_points_per_second(StageRange range, double modelled_seconds,
                                  double model_seconds_per_second) {
    if (!(modelled_seconds > 0) || !(model_seconds_per_second > 0)) {
        return 0;
    }
    return (range.to - range.from) * model_seconds_per_second / modelled_seconds;
}

double model_seconds_per_second(const ModelSpeed& speed) {
    return speed.seconds > 0 ? speed.modelled_seconds / speed.seconds : 0;
}

ModelSpeed& program_model_speed() {
    static ModelSpeed speed;
    return speed;
}

void note_run_ended(ModelSpeed& speed, const RunProgress& progress, ProgressClock::time_point now) {
    const Seconds took = now - progress.pace.started;
    if (progress.runs_beside > 1 || !(progress.modelled_seconds > 0) || !(took.count() > 0)) {
        return;
    }
    // The model's length as the tool's own numbers have foretold it by its end.
    const double per_mille =
        respread_for_numbers(progress.milestones, progress.planned_ends, progress.numbers)
            .run_per_mille;
    speed.modelled_seconds += progress.modelled_seconds * per_mille / 1000;
    speed.seconds += took.count();
}

int progress_value(StageRange range, const ToolMilestones& milestones,
                   const std::vector<int>& counts) {
    return value_at(range, reached_per_mille(range, milestones, counts));
}

std::int64_t next_line_per_mille(StageRange range, const ToolMilestones& milestones,
                                 std::vector<int> counts) {
    const std::int64_t reached = reached_per_mille(range, milestones, counts);
    std::int64_t next = -1;
    for (int& count : counts) {
        ++count;
        const std::int64_t with_line = reached_per_mille(range, milestones, counts);
        --count;
        if (with_line > reached && (next < 0 || with_line < next)) {
            next = with_line;
        }
    }
    return next;
}

int estimated_value(StageRange range, const ToolMilestones& milestones,
                    const std::vector<int>& counts, const RunPace& pace,
                    ProgressClock::time_point now) {
    if (now - pace.quiet_since < quiet_before_estimate) {
        return range.from;
    }
    // The tool's own pace is known once its first second has gone by; the pace of the runs
    // before is known from the start.
    const bool own_pace_known = now - pace.started >= pace_known_after;
    const std::int64_t next = next_line_per_mille(range, milestones, counts);
    if (next < 0) {
        return range.from;
    }
    const std::int64_t reached = reached_per_mille(range, milestones, counts);
    const std::int64_t done = done_per_mille(milestones, counts);
    const std::int64_t from = std::max(reached, per_mille_at(range, pace.shown_when_moved));
    const Seconds paced = pace.moved_at - pace.started;
    const Seconds since_moved = now - pace.moved_at;
    int by_time = range.from;
    if (done > 0 && paced.count() > 0) {
        if (!own_pace_known) {
            return range.from;
        }
        // The pace so far: the work done in the time it took, start-up included.
        const double per_second = static_cast<double>(done) / paced.count();
        const auto since = static_cast<std::int64_t>(per_second * since_moved.count());
        by_time = value_at(range, std::min(from + since, next));
    } else if (reached > 0 &&
               (pace.foretold_points_per_second > 0 || pace.earlier_points_per_second > 0)) {
        // Work begun, none done yet (the fuser's first image): the pace the model foretells at
        // the speed the runs before showed, or where it cannot, the bar's pace in them.
        const double points =
            (pace.foretold_points_per_second > 0 ? pace.foretold_points_per_second
                                                 : pace.earlier_points_per_second) *
            since_moved.count();
        by_time = value_at(range, from) +
                  static_cast<int>(std::min(points, double(range.to - range.from)));
    }
    return std::max(range.from, std::min(std::max(by_time, value_at(range, reached)),
                                         value_at(range, next) - 1));
}

RunProgress start_run_progress(StageRange range, ToolMilestones milestones, int runs_beside,
                               double modelled_seconds) {
    std::vector<int> counts(milestones.size(), 0);
    LineInProgress line;
    line.named.assign(milestones.size(), false);
    RunPace pace;
    pace.started = pace.moved_at = pace.quiet_since = ProgressClock::now();
    const int line_now = last_progress_line();
    pace.last_line = pace.shown_when_moved = runs_beside > 1 ? range.from : line_now;
    // The whole program's pace so far, from its first tool run's start; runs side by side move
    // the line together, each at its part of that pace.
    static const ProgressClock::time_point first_run_started = pace.started;
    const Seconds since_first = pace.started - first_run_started;
    if (line_now > 0 && since_first.count() > 0) {
        pace.earlier_points_per_second = line_now / since_first.count() / std::max(runs_beside, 1);
    }
    pace.foretold_points_per_second = foretold_points_per_second(
        range, modelled_seconds, model_seconds_per_second(program_model_speed()));
    std::vector<int> planned_ends;
    for (const Milestone& milestone : milestones) {
        planned_ends.push_back(milestone.ends_at);
    }
    std::vector<NumbersSeen> numbers(milestones.size());
    LineStarts line_starts = line_starts_of(milestones);
    return RunProgress{range,
                       std::move(milestones),
                       std::move(planned_ends),
                       std::move(numbers),
                       std::move(counts),
                       std::move(line),
                       std::move(line_starts),
                       {},
                       pace,
                       std::max(runs_beside, 1),
                       runs_beside > 1 ? range.from : -1,
                       modelled_seconds};
}

int shown_value(const RunProgress& progress) {
    return progress.runs_beside > 1 ? progress.shown : last_progress_line();
}

namespace {

void show_value(RunProgress& progress, int value) {
    if (progress.runs_beside > 1) {
        progress.shown = std::max(progress.shown, value);
    } else {
        write_progress_line(value);
    }
}

}  // namespace

bool handle_chunk(RunProgress& progress, std::string_view chunk) {
    const ChunkFindings findings =
        scan_chunk(progress.milestones, progress.line_starts, chunk, progress.line);
    bool named_any = false;
    bool numbers_came = false;
    for (std::size_t kind = 0; kind < progress.milestones.size(); ++kind) {
        if (findings.named[kind]) {
            ++progress.counts[kind];
            named_any = true;
        }
        if (kind < findings.numbers.size() && findings.numbers[kind].lines > 0) {
            // A tool that floods its console for hours keeps within the counters' range.
            NumbersSeen& seen = progress.numbers[kind];
            seen.sum = std::min(seen.sum, INT64_MAX / 2) + findings.numbers[kind].sum;
            seen.lines = std::min(seen.lines, INT32_MAX / 2) + findings.numbers[kind].lines;
            numbers_came = true;
        }
    }
    if (numbers_came) {
        const std::vector<int> ends =
            ends_for_numbers(progress.milestones, progress.planned_ends, progress.numbers);
        for (std::size_t kind = 0; kind < ends.size(); ++kind) {
            progress.milestones[kind].ends_at = ends[kind];
        }
    }
    // Work that has only begun (a pair's control points) leaves the run where it started.
    if (named_any) {
        const int value = progress_value(progress.range, progress.milestones, progress.counts);
        if (value > progress.range.from) {
            show_value(progress, value);
        }
    }
    return findings.reports_out_of_memory;
}

void advance_with_time(RunProgress& progress, ProgressClock::time_point now) {
    RunPace& pace = progress.pace;
    const std::int64_t reached =
        reached_per_mille(progress.range, progress.milestones, progress.counts);
    const std::int64_t done = done_per_mille(progress.milestones, progress.counts);
    if (reached != pace.reached || done != pace.done) {
        pace.reached = reached;
        pace.done = done;
        pace.moved_at = now;
        pace.shown_when_moved = shown_value(progress);
    }
    const int estimate =
        estimated_value(progress.range, progress.milestones, progress.counts, pace, now);
    // As with the milestones, a run's first value (nothing done yet) is not news; nor is a value
    // that has not risen, which write_progress_line leaves out.
    if (estimate > progress.range.from) {
        show_value(progress, estimate);
    }
    if (shown_value(progress) != pace.last_line) {
        pace.last_line = shown_value(progress);
        pace.quiet_since = now;
    }
}

bool handle_output(RunProgress& progress, std::string_view output) {
    // The last line does not depend on where the chunks end: it is kept once per read.
    feed_last_line(progress.last_line, output);
    for (std::size_t start = 0; start < output.size(); start += chunk_size) {
        if (handle_chunk(progress, output.substr(start, chunk_size))) {
            return true;
        }
    }
    return false;
}
