// A file rewritten from pieces into a copy that takes its place.

#include "metadata/file_rewrite.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>

#include "platform/files/path_queries.h"

namespace {

constexpr std::size_t copy_block = 1 << 16;

bool write_all(Exiv2::BasicIo& io, const std::string& bytes) {
    return io.write(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                    static_cast<long>(bytes.size())) == static_cast<long>(bytes.size());
}

// Reads up to size bytes, or none at the file's end.
std::string read_some(Exiv2::BasicIo& io, std::uint64_t size) {
    std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(size, copy_block)), '\0');
    const long got =
        io.read(reinterpret_cast<Exiv2::byte*>(&block[0]), static_cast<long>(block.size()));
    block.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return block;
}

}  // namespace

bool rewrite_file(const std::string& path, const FilePieces& pieces) {
    Exiv2::FileIo source(path);
    if (source.open("rb") != 0) {
        return false;
    }
    const std::string copy_path = path + "-metadata";
    Exiv2::FileIo copy(copy_path);
    if (copy.open("w+b") != 0) {
        return false;
    }
    // Forwards only: a stretch further on is reached by reading past what lies between.
    std::uint64_t position = 0;
    bool written = true;
    for (const FilePiece& piece : pieces) {
        written = written && write_all(copy, piece.bytes);
        if (piece.length == 0) {
            continue;
        }
        written = written && piece.from >= position;
        for (std::uint64_t skip = written ? piece.from - position : 0; skip > 0;) {
            const std::string passed = read_some(source, skip);
            written = !passed.empty();
            skip = written ? skip - passed.size() : 0;
        }
        for (std::uint64_t left = written ? piece.length : 0; left > 0;) {
            const std::string block = read_some(source, left);
            written = !block.empty() && write_all(copy, block);
            left = written ? left - block.size() : 0;
        }
        position = piece.from + piece.length;
    }
    written = written && source.error() == 0 && copy.error() == 0;
    source.close();
    copy.close();
    if (!written) {
        remove_file(copy_path);
        return false;
    }
    Exiv2::FileIo target(path);
    try {
        target.transfer(copy);
    } catch (...) {
        remove_file(copy_path);
        throw;
    }
    return true;
}
