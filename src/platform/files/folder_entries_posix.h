#pragma once

// POSIX only, for the platform's file operations: a folder's entries reached through its
// descriptor, never by following a link.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

// The folder a path names its last part in: "." for a bare name, "/" for a name at the root.
std::string folder_part(const std::string& path);

std::vector<std::string> entry_names_at(int folder);

bool same_identity(const struct stat& a, const struct stat& b);

// The entry of that name in the folder, as it is now (a link as the link).
bool entry_status(int folder, const std::string& name, struct stat& status);

// Opens a real folder inside the folder; never through a link.
int open_subfolder(int folder, const std::string& name);

// The mount an entry lies on (0 where the system does not tell): a bind mount of the same file
// system shares its device. The entry itself where it is a link.
std::uint64_t mount_of_entry(int folder, const char* name);

// A folder by its path, held for what is done in it; an empty path is the root ("/x.tif").
int open_folder(const std::string& path);
