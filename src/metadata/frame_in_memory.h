#pragma once

// A frame read by the metadata library from memory: the very regular file opened (never a pipe
// put at its name, never opened by its path again, however long the path), mapped copy-on-write,
// with its XMP packets blanked where they are not to be read, so that the library reads them only
// in bounded time.

#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image_files/image_header.h"
#include "image_files/xmp_packet.h"
#include "platform/files/opened_file.h"

class FrameInMemory {
public:
    explicit FrameInMemory(const std::string& path);
    FrameInMemory(const FrameInMemory&) = delete;
    FrameInMemory& operator=(const FrameInMemory&) = delete;
    ~FrameInMemory();

    // False where the path leads to no regular file.
    bool readable() const;

    // What the file is, by its content (Exiv2::ImageType); none where the library cannot tell.
    int image_type() const;

    // The properties its XMP packets hold, near enough, and their bytes.
    std::uint64_t xmp_properties() const;
    std::uint64_t xmp_bytes() const;

    // Its bytes, as a reader of a file's structure takes them, and how many there are.
    ReadFilePart reader() const;
    std::uint64_t size() const;

    // Its XMP packets as blanks: the library then reads none.
    void blank_xmp();

    // The image as the library reads it from the memory (which it must not outlive); may throw
    // the library's exceptions.
    std::unique_ptr<Exiv2::Image> open_image() const;

private:
    OpenedFile file_;
    MappedFile mapped_;
    std::vector<ByteRange> xmp_packets_;
};
