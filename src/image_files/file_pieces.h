#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A file written anew from another, as a stream: each piece is bytes of its own, then a stretch
// of the other file's bytes as they are. The stretches run forwards through the other file, so
// that it is read once, in order, and never held whole.
struct FilePiece {
    std::string bytes;
    std::uint64_t from = 0;    // where the stretch starts in the other file
    std::uint64_t length = 0;  // of the stretch; 0 for none
};
using FilePieces = std::vector<FilePiece>;
