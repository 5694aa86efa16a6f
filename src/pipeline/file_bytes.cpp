#include "pipeline/file_bytes.h"

namespace {

constexpr std::size_t read_block = 1 << 16;

}  // namespace

std::uint64_t number_in(const std::string& bytes, std::size_t at, std::size_t size,
                        bool little_endian) {
    // Subtracting avoids the overflow that at + size could have.
    if (at > bytes.size() || size > bytes.size() - at) {
        return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Most significant byte first: little-endian 34 12 gives 0x1234.
        const auto byte = static_cast<std::uint8_t>(bytes[at + (little_endian ? size - 1 - i : i)]);
        value = value << 8 | byte;
    }
    return value;
}

int byte_at(ByteReader& reader, std::uint64_t position) {
    // The first test keeps the unsigned subtraction from wrapping.
    if (position < reader.block_at || position - reader.block_at >= reader.block.size()) {
        // The block starts at the position asked for, so reading forwards refills it rarely,
        // stepping backwards past its start each time.
        reader.block_at = position;
        reader.block = reader.read(position, read_block);
        if (reader.block.empty()) {
            return -1;
        }
    }
    return static_cast<std::uint8_t>(
        reader.block[static_cast<std::size_t>(position - reader.block_at)]);
}
