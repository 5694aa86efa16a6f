#pragma once

#include <cstdint>
#include <string>

#include "platform/held_folders/held_folder.h"

// How the finished result takes the output's place, one implementation per platform: whether it
// may, decided once at the start of a run (create, replace by renaming, or write in place); the
// output's folder held meanwhile; the result renamed over the output or written into it, never
// losing what stood there; and, for a later run, finishing an in-place write that a run left
// half-way.

// How a finished result can take the output's place, as far as can be told before anything runs.
enum class OutputPlacement {
    create,          // nothing there yet: the result is renamed into place
    replace,         // an output we may replace: renamed over it, taking its permissions first
    write_in_place,  // one we may write but not replace by renaming (a folder we may not write,
                     // another user's file in a sticky folder, a file mounted on its own, a bind
                     // mount of this file system too, one held open without sharing its
                     // deletion): written into it
    refused,         // one we may not write (write-protected, append-only or immutable, another
                     // user's we may not write, another user's link in a sticky folder)
    in_use,          // Windows: one another program holds open without sharing its writing
};
OutputPlacement output_placement(const std::string& output);

// The output as a run found it at its start: its folder, held open until the run ends, so that
// the result goes into the folder the user named however its name is turned meanwhile; how the
// result takes the output's place, decided then and only then; and, for an output written in
// place, which file it was (device and inode; volume and file id), so that only that file is.
struct OutputSpot {
    long long folder = -1;  // the system's handle (Linux: a descriptor); -1 when none
    std::string path;       // as the user named it
    std::string name;       // its name in its folder
    OutputPlacement placement = OutputPlacement::refused;
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    // Linux, for an output to replace: the earlier output itself, held from the run's start, whose
    // permissions, owner and attributes the result takes (never those of whatever stands at the
    // name at the end); -1 when none.
    long long earlier = -1;
};

// Holds the output's folder and decides the placement (refused where the folder cannot be
// opened).
OutputSpot hold_output_spot(const std::string& output);
void release_output_spot(OutputSpot& spot);

// How the result could take the output's place now, in the folder the spot holds (which may have
// been renamed since): for a last look before it does.
OutputPlacement placement_now(const OutputSpot& spot);

// The held folder's file of that name in the output's place, as the run decided at its start:
// renamed over it, after taking what the earlier file's owner set on it (Linux: its permissions,
// and its owner and group where we may set them, its ACL and extended attributes; Windows:
// ReplaceFileW keeps its attributes, ACL and streams), what stood there never lost half-way; or
// written into it, only while the output is still the very file the run found at its start,
// never through a link, and only once the disk has room for it. Before an output is written in
// place, the result is flushed and the earlier content copied into the held folder and flushed;
// only then is the copy named earlier_output_copy, so that a copy of that name is always whole and
// says that the output may be cut. Should the write fail, the copy is put back; should that fail
// too, it is moved beside the held folder
// (`<folder>-earlier<extension>`, or where it cannot be moved, left in the held folder) and
// earlier_kept_as names it. Once the result is in, the copy is removed and the held folder
// flushed before anything else in it goes. 0, or the system's error number.
constexpr const char* earlier_output_copy = "earlier-output";

// The name a copy of the earlier output is kept under beside the held folder where it could not be
// put back, or where its run was killed: the folder's name, "-earlier" and the output file's
// extension.
inline std::string kept_earlier_output_name(const std::string& folder_name,
                                            const std::string& output_file_name) {
    const std::size_t dot = output_file_name.rfind('.');
    return folder_name + "-earlier" +
           (dot == std::string::npos || dot == 0 ? "" : output_file_name.substr(dot));
}
unsigned long put_result_in_place(const HeldFolder& folder, const std::string& name,
                                  const OutputSpot& output, std::string& earlier_kept_as);
