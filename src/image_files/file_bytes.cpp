// Numbers out of bytes, a file read one byte at a time in blocks, and PNG's CRC-32.

#include "image_files/file_bytes.h"

#include <array>

namespace {

constexpr std::size_t read_block = 1 << 16;

}  // namespace

std::uint64_t number_in(const std::string& bytes, std::size_t at, std::size_t size,
                        bool little_endian) {
    if (at > bytes.size() || size > bytes.size() - at) {
        return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<std::uint8_t>(bytes[at + (little_endian ? size - 1 - i : i)]);
        value = value << 8 | byte;
    }
    return value;
}

int byte_at(ByteReader& reader, std::uint64_t position) {
    if (position < reader.block_at || position - reader.block_at >= reader.block.size()) {
        reader.block_at = position;
        reader.block = reader.read(position, read_block);
        if (reader.block.empty()) {
            return -1;
        }
    }
    return static_cast<std::uint8_t>(
        reader.block[static_cast<std::size_t>(position - reader.block_at)]);
}

std::uint32_t crc32_update(std::uint32_t crc, const std::string& bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> values{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            values[n] = c;
        }
        return values;
    }();
    for (const char byte : bytes) {
        crc = table[(crc ^ static_cast<std::uint8_t>(byte)) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

std::string number_bytes(std::uint64_t value, std::size_t size, bool little_endian) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[little_endian ? i : size - 1 - i] = static_cast<char>(value >> (8 * i) & 0xFF);
    }
    return bytes;
}
