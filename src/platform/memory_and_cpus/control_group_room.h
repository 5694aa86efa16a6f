#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What a memory control group leaves the tools, from the texts of its files: its limit less what
// it uses, where what it uses counts without the file pages that the kernel takes back on demand
// (the page cache of files read or written, on the active or the inactive list, less what is
// still to be written out: v1 counts them for the group and those below it). Nothing when the limit
// is none ("max", or v1's number near 2^63) or a text cannot be read.
enum class ControlGroupVersion { v1, v2 };

std::optional<std::uint64_t> control_group_room(ControlGroupVersion version,
                                                const std::string& limit_text,
                                                const std::string& usage_text,
                                                const std::string& stat_text);

// The group's file pages still to be written out (dirty or under writeback), which the kernel
// gives back only once they are written; 0 when the text does not say.
std::uint64_t control_group_unwritten(ControlGroupVersion version, const std::string& stat_text);
