#pragma once

// A result rewritten with its metadata as a stream, through the metadata library's own file
// access: the file is read once, forwards, a block at a time, whatever its size.

#include <string>

#include "image_files/file_pieces.h"

// Writes the pieces (their stretches from the file at path) into a copy beside it, which then
// takes its place by a rename: the file is either as it was or whole with its metadata. Whether
// it was rewritten.
bool rewrite_file(const std::string& path, const FilePieces& pieces);
