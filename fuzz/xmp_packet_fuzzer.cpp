// Any bytes as a file: the XMP packets found lie within it, and counting a packet's properties
// reads only the packet.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image_files/xmp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    const ReadFilePart read = [&file](std::uint64_t offset, std::size_t wanted) {
        return offset >= file.size() ? std::string() : file.substr(offset, wanted);
    };
    for (const ByteRange& packet : xmp_packet_ranges(read, file.size())) {
        if (packet.at > file.size() || packet.size > file.size() - packet.at) {
            std::abort();
        }
        if (xmp_property_count(std::string_view(file).substr(packet.at, packet.size)) >
            packet.size) {
            std::abort();
        }
    }
    return 0;
}
