// A frame read by the metadata library from memory.

#include "metadata/frame_in_memory.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <string_view>

#include "image_files/xmp_packet.h"

namespace {

ReadFilePart reader_of(const MappedFile& mapped) {
    return [&mapped](std::uint64_t offset, std::size_t size) {
        if (offset >= mapped.size) {
            return std::string();
        }
        const std::uint64_t left = mapped.size - offset;
        return std::string(reinterpret_cast<const char*>(mapped.data + offset),
                           static_cast<std::size_t>(std::min<std::uint64_t>(size, left)));
    };
}

}  // namespace

FrameInMemory::FrameInMemory(const std::string& path)
    : file_(open_regular_file(path)),
      mapped_(map_privately(file_)),
      xmp_packets_(xmp_packet_ranges(reader_of(mapped_), mapped_.size)) {}

FrameInMemory::~FrameInMemory() {
    unmap_file(mapped_);
    close_opened_file(file_);
}

ReadFilePart FrameInMemory::reader() const {
    return reader_of(mapped_);
}

std::uint64_t FrameInMemory::size() const {
    return mapped_.size;
}

bool FrameInMemory::readable() const {
    return file_.handle != -1;
}

int FrameInMemory::image_type() const {
    // Some of its probes give up on a file shorter than they read, with an exception.
    try {
        // An empty file maps to nothing; the library counts a file's size in a long.
        return mapped_.data != nullptr && mapped_.size <= static_cast<std::uint64_t>(LONG_MAX)
                   ? Exiv2::ImageFactory::getType(mapped_.data, static_cast<long>(mapped_.size))
                   : Exiv2::ImageType::none;
    } catch (const std::exception&) {
        return Exiv2::ImageType::none;
    }
}

std::uint64_t FrameInMemory::xmp_properties() const {
    std::uint64_t properties = 0;
    for (const ByteRange& packet : xmp_packets_) {
        properties += xmp_property_count(
            std::string_view(reinterpret_cast<const char*>(mapped_.data + packet.at), packet.size));
    }
    return properties;
}

std::uint64_t FrameInMemory::xmp_bytes() const {
    std::uint64_t bytes = 0;
    for (const ByteRange& packet : xmp_packets_) {
        bytes += packet.size;
    }
    return bytes;
}

void FrameInMemory::blank_xmp() {
    for (const ByteRange& packet : xmp_packets_) {
        std::memset(mapped_.data + packet.at, ' ', static_cast<std::size_t>(packet.size));
    }
}

std::unique_ptr<Exiv2::Image> FrameInMemory::open_image() const {
    return Exiv2::ImageFactory::open(mapped_.data, static_cast<long>(mapped_.size));
}
