#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Small files that every run on the machine reads and rewrites in turn (the memory ledger),
// locked meanwhile; one implementation per platform.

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
