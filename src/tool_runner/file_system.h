#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The file operations the stacker makes on paths, one implementation per platform. Paths are
// narrow strings as the program received them (on Windows: in the ANSI code page, which is UTF-8
// where the system honours the program's manifest).

// How the system spells paths: on Windows "\\" separates folders as well as "/", and a path may
// begin with a drive.
enum class PathStyle { posix, windows };
PathStyle system_path_style();

enum class DirectoryCreation { made, name_taken, failed };

void remove_file(const std::string& path);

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
};

// Holds the output's folder and decides the placement (refused where the folder cannot be
// opened).
OutputSpot hold_output_spot(const std::string& output);
void release_output_spot(OutputSpot& spot);

// The bytes free for us on the file system that holds the path; nothing when unknown.
std::optional<std::uint64_t> free_space(const std::string& path);

// When a file was last written, in nanoseconds (as finely as the system keeps it), and its size.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
};
std::optional<FileStamp> file_stamp(const std::string& path);

bool path_exists(const std::string& path);

// Whether the folder the path would be in exists (and is a folder), by the system's own
// separators; the current folder for a bare name.
bool parent_folder_exists(const std::string& path);

// True when the path names a regular file (not a folder, a device, a pipe or a socket) that this
// program may open for reading. Never waits (a pipe with no writer would otherwise hold it).
bool file_opens_for_reading(const std::string& path);

// True when nothing stands at the path, or a regular file: what a result may replace. A folder,
// a device ("/dev/null"; on Windows also the reserved names "NUL", "CON", "aux.tif", ...), a
// pipe or a socket may not be replaced.
bool nothing_or_regular_file(const std::string& path);

// True when both paths name one existing file, however spelt (links, hard links, "./").
bool same_file(const std::string& first, const std::string& second);

// Up to size bytes of the file from offset: fewer at its end, none when it cannot be read.
std::string read_file_part(const std::string& path, std::uint64_t offset, std::size_t size);

// The file's size; nothing when there is no such file.
std::optional<std::uint64_t> file_size(const std::string& path);

// The path from the root, for a record that another process in another folder reads.
std::string absolute_path(const std::string& path);

// Whether the tools can open a file at that path. On Windows programs that are not aware of long
// paths take a full path of fewer than 260 characters; elsewhere any.
bool tools_can_take_path(const std::string& path);

// Whether a program of that name (without the system's executable extension) is there.
bool program_exists(const std::string& path);

// The system's folder for temporary files.
std::string temporary_folder();

// A folder of ours opened and held, so that its name cannot be made to lead anywhere else while
// we write, read and remove what is in it: everything inside is reached through the held folder,
// never by following a link. Handles are the system's (descriptors on Linux); -1 when none. On
// Windows the folder is held without sharing its deletion, which pins its name and its place.
struct HeldFolder {
    long long place = -1;   // the folder it lies in (Linux; unused on Windows)
    long long folder = -1;  // the folder itself
    std::string path;       // as joined from the place and the name, for messages only
    std::string name;
};

// Makes a new folder of that name in the place, private to the user (Linux: 0700), and holds it
// from that moment on. On failure error_number is the system's error number.
DirectoryCreation make_own_folder(const std::string& place, const std::string& name,
                                  HeldFolder& held, unsigned long& error_number);

// Calls visit with each folder of the place whose name passes the filter, opened and held as by
// open_own_folder (the folder closes after the visit unless visit removed it). Entries whose
// names do not pass are not looked at, nor opened: a place may hold anything.
void for_each_own_folder(const std::string& place,
                         const std::function<bool(const std::string&)>& name_filter,
                         const std::function<void(HeldFolder&)>& visit);

void close_held_folder(HeldFolder& folder);

// The held folder's path for the tools, which no rename or link of a folder on the way can
// redirect while the folder is held: on Linux through this process's descriptor
// ("/proc/<pid>/fd/<n>", where /proc shows it); elsewhere, and on Windows, where the held handle
// pins the folder, the folder's own path.
std::string held_folder_path_for_tools(const HeldFolder& folder);

// The text with the held folder's own path, for the user's eyes, where it says the path that
// held_folder_path_for_tools gave for it.
std::string folder_path_for_messages(const HeldFolder& folder, const std::string& text);

// Whether an entry of that name is in the held folder (a link counts).
bool held_folder_contains(const HeldFolder& folder, const std::string& name);

// Writes the regular files in the held folder out to disk (Linux: what the kernel still holds
// to be written; Windows, which counts no such pages against a limit: nothing).
void write_out_held_folder_files(const HeldFolder& folder);

// Whether everything in the held folder is a regular file (no folder, link or anything else)
// whose name passes the filter.
bool held_folder_holds_only_files(const HeldFolder& folder,
                                  const std::function<bool(const std::string&)>& name_filter);

// Seconds since the folder's content last changed, by its own timestamp (0 if in the future).
long long held_folder_age_seconds(const HeldFolder& folder);

// Whether locks taken on files in the folder are seen by every process that can reach it, so
// that one nobody holds was truly let go: a disk of this machine's (ext4, XFS, Btrfs, tmpfs,
// ...), not a network or FUSE file system where locks may be local to one client or one view, nor
// overlay, whose merged view and upper folder do not share their locks. On Windows the marker's
// sharing is enforced by the file server too: always true there.
bool held_folder_locks_reach_everyone(const HeldFolder& folder);

// Removes the file at the path when it is a regular file (not a link or a reparse point) that the
// running user owns, in a folder the running user may write; leaves anything else as it is.
void remove_own_regular_file(const std::string& path);

// The held folder's file of that name in the output's place, as the run decided at its start:
// renamed over it, after taking what the earlier file's owner set on it (Linux: its permissions,
// and its owner and group where we may set them, its ACL and extended attributes; Windows:
// ReplaceFileW keeps its attributes, ACL and streams), what stood there never lost half-way; or
// written into it, only while the output is still the very file the run found at its start,
// never through a link, and only once the disk has room for it. Before an output is written in
// place, the result is flushed and the earlier content copied into the held folder and flushed;
// only then is the copy named earlier_output_copy, so that a copy of that name is always whole and
// says that the output may be cut (see finish_interrupted_in_place_write). Should the write fail,
// the copy is put back; should that fail too, it is moved beside the held folder
// (`<folder>-earlier<extension>`, or where it cannot be moved, left in the held folder) and
// earlier_kept_as names it. Once the result is in, the copy is removed and the held folder
// flushed before anything else in it goes. 0, or the system's error number.
constexpr const char* earlier_output_copy = "earlier-output";

// The name a copy of the earlier output is kept under beside the held folder where it could not be
// put back: the folder's name, "-earlier" and the output file's extension.
inline std::string kept_earlier_output_name(const std::string& folder_name,
                                            const std::string& output_file_name) {
    const std::size_t dot = output_file_name.rfind('.');
    return folder_name + "-earlier" +
           (dot == std::string::npos || dot == 0 ? "" : output_file_name.substr(dot));
}
unsigned long put_result_in_place(const HeldFolder& folder, const std::string& name,
                                  const OutputSpot& output, std::string& earlier_kept_as);

// What became of an output that a run stopped writing in place (killed, or the machine lost its
// power), as found by a later run in the held folder the stopped run left.
enum class InPlaceWrite {
    not_under_way,         // no whole copy of the earlier content: the output was never cut
    result_in_place,       // the output holds the result whole: the copy is not needed
    earlier_put_back,      // the earlier content was copied back into the output
    earlier_not_put_back,  // the output is no longer the file the run wrote, or could not be
                           // written: the copy is all there is of the earlier content
};

// Puts the earlier content back into an output written in place by a run that left its held
// folder (with the copy and the result, result_name, in it) half-way, when the output is still the
// very file (volume and file, as OutputSpot records them) and does not hold the result whole.
InPlaceWrite finish_interrupted_in_place_write(const HeldFolder& folder,
                                               const std::string& result_name,
                                               const std::string& output, std::uint64_t volume,
                                               std::uint64_t file);

// Moves the held folder's file of that name out into the folder it lies in, under the new name,
// never over anything of that name. 0, or the system's error number.
unsigned long move_out_of_held_folder(const HeldFolder& folder, const std::string& name,
                                      const std::string& new_name);

// A marker file that shows a folder's owner is alive for as long as the owner holds it (a lock
// on Linux; a handle that shares no deletion on Windows), and that ends with its owner, however
// that ends. -1 when it could not be made.
using OwnerMarker = long long;
constexpr OwnerMarker no_owner_marker = -1;

// Creates the marker of that name in the held folder with the text in it and holds it; its
// content is in place before anyone can claim it.
OwnerMarker hold_owner_marker(const HeldFolder& folder, const std::string& name,
                              const std::string& text);

// When the held folder's marker of that name is a regular file of the running user's (not a
// link) and nobody holds it any more, takes it over (held as by its owner, so that of several
// claimers at once only one succeeds) and gives its text (up to a few KB).
OwnerMarker claim_abandoned_marker(const HeldFolder& folder, const std::string& marker_name,
                                   std::string& text);

// Lets the marker go and leaves the file as it is.
void release_owner_marker(OwnerMarker marker);

// Removes the held folder and everything in it, however deep, never following a link out of it
// (a link inside is removed as a link; on Windows a reparse point is left as it is) nor entering
// another file system mounted inside it (left as it is), and the folder itself only while its name
// still leads to it; the held marker of that name
// (if any) goes last, and only when everything else has gone, so that what could not be removed
// is still marked for a later run to finish. Files that another program holds open for a moment
// (a virus scanner, an indexer) are retried for about a second; whatever still cannot be removed
// then is left, silently. The marker is released and the folder closed either way.
void remove_held_folder(HeldFolder& folder, const std::string& marker_name, OwnerMarker marker);

// Reads the small file at the path (creating it, private to the user, where there is none) and
// writes back what change makes of its text, holding it locked meanwhile against every run that
// does the same; where change makes it empty, the file is removed. Of a file larger than
// largest_locked_file, only that much is read, and the file is rewritten. False, with nothing
// changed, where it cannot be opened, or is not a regular file of the running user's own with one
// name (a link, another user's file, a hard link to another file), or its lock is not had within
// a few seconds, or give_up says so while it waits.
constexpr std::size_t largest_locked_file = 64 * 1024;
bool change_locked_file(
    const std::string& path, const std::function<std::string(const std::string&)>& change,
    const std::function<bool()>& give_up = [] { return false; });

// A folder of the running user's alone for small files of its own (Linux: XDG_RUNTIME_DIR where
// it is a real folder of the user's that no one else may enter), or nothing.
std::string private_runtime_folder();

// The running user in a form fit for a file name (Linux: the user id; Windows: the user's SID).
std::string user_tag();
