#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Folders of our own (the scratch folders), made and held open so that their names cannot be
// made to lead anywhere else while we work in them; one implementation per platform. Removing
// one is held_folder_removal.h's.

enum class DirectoryCreation { made, name_taken, failed };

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

// Whether what the tools write through held_folder_path_for_tools can only go into the held
// folder: through the run's descriptor, or (where /proc cannot show it to them: not mounted,
// another PID namespace's, a set-id stacker) by a plain path no folder of which another user may
// write, nor rename or replace an entry of (a sticky folder keeps others from ours). Windows:
// always.
bool tools_reach_held_folder_alone(const HeldFolder& folder);

// The text with the held folder's own path, for the user's eyes, where it says the path that
// held_folder_path_for_tools gave for it.
std::string folder_path_for_messages(const HeldFolder& folder, const std::string& text);

// Whether an entry of that name is in the held folder (a link counts).
bool held_folder_contains(const HeldFolder& folder, const std::string& name);

// Gives the file a second name in the held folder (a hard link), for a tool that cannot open it
// by its own; 0 or the system's error number (another volume, a file system without links).
unsigned long link_into_held_folder(const HeldFolder& folder, const std::string& file,
                                    const std::string& name);

// Writes the regular files in the held folder out to disk (Linux: what the kernel still holds
// to be written; Windows, which counts no such pages against a limit: nothing).
void write_out_held_folder_files(const HeldFolder& folder);

// Whether everything in the held folder is a regular file (no folder, link or anything else)
// whose name passes the filter.
bool held_folder_holds_only_files(const HeldFolder& folder,
                                  const std::function<bool(const std::string&)>& name_filter);

// Which folder the held one is (Linux: its device and inode; Windows: its volume and file id),
// as no copy of it is; false where the system does not tell.
bool held_folder_identity(const HeldFolder& folder, std::uint64_t& volume, std::uint64_t& file);

// Whether that identity stays the folder's for its life, on the file system that holds it (Linux:
// a disk of this machine's whose inode numbers last, not FAT's, nor FUSE's or a network file
// system's, which may change while the folder stays; Windows: always).
bool held_folder_identity_lasts(const HeldFolder& folder);

// Seconds since the folder's content last changed, by its own timestamp (0 if in the future).
long long held_folder_age_seconds(const HeldFolder& folder);

// Whether locks taken on files in the folder are seen by every process that can reach it, so
// that one nobody holds was truly let go: a disk of this machine's (ext4, XFS, Btrfs, tmpfs,
// ...), not a network or FUSE file system where locks may be local to one client or one view, nor
// overlay, whose merged view and upper folder do not share their locks. On Windows the marker's
// sharing is enforced by the file server too: always true there.
bool held_folder_locks_reach_everyone(const HeldFolder& folder);

// Moves the held folder's file of that name out into the folder it lies in, under the new name,
// never over anything of that name. 0, or the system's error number.
unsigned long move_out_of_held_folder(const HeldFolder& folder, const std::string& name,
                                      const std::string& new_name);
