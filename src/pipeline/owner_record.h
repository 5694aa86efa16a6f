#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/users/run_owner.h"

// The text of a scratch folder's owner marker: which run made the folder and the partial output
// it writes beside the output, for a later run that finds the folder abandoned. Every value is
// written on one line of its own with its backslashes and control characters escaped, so that no
// path can break a line or forge another field; markers of earlier versions (values as they
// were, no "format:" line) still read.

// An output the run writes in place, and which file it was when the run began (the system's
// volume and file numbers), for a later run that finds the run stopped half-way through it.
struct InPlaceOutput {
    std::string path;  // from the root; empty when the run writes none in place
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
};

struct OwnerRecord {
    std::string partial_output;  // the path from the root; empty when none is recorded
    RunOwner owner;              // machine empty: an earlier version's marker, which names none
    // Whether the owner's own view of its folder shares its locks with every view of it. False
    // where it does not (an overlay's merged view, whose locks its upper folder does not see):
    // a lock that another view grants then proves nothing, whatever that view's file system.
    bool locks_reach_everyone = true;
    InPlaceOutput output_in_place;
    // Which folder the marker was written in (the system's volume and file numbers), so that a
    // copy of the folder, which carries the marker along, is never taken for the run's. Not
    // known: a marker of an earlier version, which recorded none.
    bool folder_known = false;
    std::uint64_t folder_volume = 0;
    std::uint64_t folder_file = 0;
};

std::string owner_record_text(const OwnerRecord& record);

// Nothing when the text is not a marker of ours or cannot be read back exactly.
std::optional<OwnerRecord> read_owner_record(const std::string& text);
