#pragma once

#include <optional>
#include <string>

#include "tool_runner/run_owner.h"

// The text of a scratch folder's owner marker: which run made the folder and the partial output
// it writes beside the output, for a later run that finds the folder abandoned. Every value is
// written on one line of its own with its backslashes and control characters escaped, so that no
// path can break a line or forge another field; markers of earlier versions (values as they
// were, no "format:" line) still read.

struct OwnerRecord {
    std::string partial_output;  // the path from the root; empty when none is recorded
    RunOwner owner;              // machine empty: an earlier version's marker, which names none
    // Whether the owner's own view of its folder shares its locks with every view of it. False
    // where it does not (an overlay's merged view, whose locks its upper folder does not see):
    // a lock that another view grants then proves nothing, whatever that view's file system.
    bool locks_reach_everyone = true;
};

std::string owner_record_text(const OwnerRecord& record);

// Nothing when the text is not a marker of ours or cannot be read back exactly.
std::optional<OwnerRecord> read_owner_record(const std::string& text);
