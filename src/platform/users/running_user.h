#pragma once

#include <string>

// The user this program runs as: a tag for file names, and a folder of theirs alone; one
// implementation per platform.

// A folder of the running user's alone for small files of its own (Linux: XDG_RUNTIME_DIR where
// it is a real folder of the user's that no one else may enter), or nothing.
std::string private_runtime_folder();

// The running user in a form fit for a file name (Linux: the user id; Windows: the user's SID).
std::string user_tag();
