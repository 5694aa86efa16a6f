#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a tool's console output tells us, read as the tool's own lines: that it has reached one of
// its milestones, and that it ran out of memory. Only what a line begins with counts (after the
// tool's name, for its messages), never what a path the tool echoes holds: an input named
// "out of memory.tif" or "a0001.tif", or a folder named like a milestone, moves nothing.

// A kind of line a tool prints as it works, and where in the tool's run it falls. A tool's
// milestones come one kind after another: the kind's lines are taken as spread evenly over the
// time from the end of the kind before it to its own ends_at. Kinds that end at the same time
// are two views of the same work, spread over the same time.
struct Milestone {
    std::string line_start;  // what the tool's line begins with
    // When not empty: the line goes on with one of these (the images this run told the tool to
    // write or read), then ends or goes on after a blank.
    std::vector<std::string> names;
    int expected;  // how many of them one run prints
    int ends_at;   // per mille of the run's time, when the last of them has come
    // Its line comes as the work starts, which is done when the next line of its kind, or of a
    // later kind, comes; until then it counts for half where half_at_start, else for nothing.
    bool counts_once_done = false;
    bool half_at_start = false;
    // Per mille of a turn of its work (one of expected) gone by when its line comes: 1000, the
    // line ends its turn, or less where the line comes part-way through (a frame's remapping
    // begins once the frame is loaded): its kind then counts the turns before in full and its
    // own turn up to there.
    int comes_at_of_turn = 1000;
    // Where set (kind >= 0), this kind's phase lasts as long as the numbers that kind's lines
    // carry foretell (the aligner's optimiser works through the control points its grid found):
    // per_mille_per_number of the run as first planned for each, once known_after of the lines
    // that one run prints have come, those still to come counted at the mean of those seen.
    struct PhaseFromNumbers {
        int kind = -1;
        double per_mille_per_number = 0;
        int lines = 0;
        int known_after = 1;
    };
    PhaseFromNumbers phase_from_numbers = {};
};

using ToolMilestones = std::vector<Milestone>;

// The line that the output's next chunk goes on with: its text so far, and what it has been found
// to say already (so that a line is counted once, as soon as what it says is known). A line
// longer than max_kept_line_bytes is not kept: what it says is not seen.
constexpr std::size_t max_kept_line_bytes = 8192;

struct LineInProgress {
    std::string text;
    // false: too long (its start is lost until the next line begins), or begun as no line that
    // counts (see LineStarts)
    bool kept = true;
    std::vector<bool> named;  // per milestone kind, already found in this line
    bool reported_out_of_memory = false;
};

// The numbers that a kind's lines carry right after their start ("Number of good matches: 8,
// bad matches: 4"), where a later kind's phase follows them: their sum, and how many lines
// carried one. A line is read for its number once it is whole.
struct NumbersSeen {
    std::int64_t sum = 0;
    int lines = 0;
};

// The largest number a line is taken to carry (nine digits): one with more carries none.
constexpr std::int64_t max_number_on_a_line = 999'999'999;

struct ChunkFindings {
    std::vector<bool> named;  // per milestone kind: a line of the chunk names it
    // Per milestone kind, of the chunk's whole lines; empty where no kind's numbers count.
    std::vector<NumbersSeen> numbers;
    bool reports_out_of_memory = false;
};

// What the scan needs of a run's milestones, found once for the run: the first two bytes that a
// line may begin with and say anything (a milestone's start, the tools' words for running out of
// memory), so that the other lines of a tool that floods its console are passed over at a look
// and never copied; and the kinds whose lines' numbers count.
struct LineStarts {
    std::bitset<256 * 256> pairs;  // first byte * 256 + second byte
    std::vector<bool> carry_numbers;
};

LineStarts line_starts_of(const ToolMilestones& milestones);

// The same with every pair let through: each line read in full.
LineStarts every_line_start(const ToolMilestones& milestones);

// Scans the lines that the chunk holds or goes on with, each as soon as what it says is known;
// a line split between chunks is read whole, a line cut by the end of the output not at all.
// starts: line_starts_of(milestones), kept from chunk to chunk.
ChunkFindings scan_chunk(const ToolMilestones& milestones, const LineStarts& starts,
                         std::string_view chunk, LineInProgress& line);
ChunkFindings scan_chunk(const ToolMilestones& milestones, std::string_view chunk,
                         LineInProgress& line);
