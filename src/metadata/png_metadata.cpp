// A PNG's chunks of metadata, made by the library in a PNG of no pixels.

#include "metadata/png_metadata.h"

#include "image_files/png_chunks.h"

std::string png_metadata_chunks(const std::string& header_chunk, const Exiv2::ExifData& exif,
                                const Exiv2::XmpData& xmp, const Exiv2::IptcData& iptc,
                                Exiv2::ByteOrder byte_order, const std::string& exif_bytes) {
    const std::string empty_png =
        std::string("\x89PNG\r\n\x1a\n", 8) + header_chunk + png_chunk("IEND", "");
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(empty_png.data()),
                                           static_cast<long>(empty_png.size()));
    image->setExifData(exif);
    image->setXmpData(xmp);
    image->setIptcData(iptc);
    if (byte_order != Exiv2::invalidByteOrder) {
        image->setByteOrder(byte_order);
    }
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    std::string written;
    if (io.open() == 0 && io.size() > 0) {
        written.assign(reinterpret_cast<const char*>(io.mmap()), io.size());
        io.munmap();
        io.close();
    }
    std::string chunks;
    const ReadFilePart read = reader_of_bytes(written);
    walk_png_chunks(read, written.size(), [&](const PngChunk& chunk) {
        if (chunk.type != "IHDR") {
            chunks += read(chunk.at, static_cast<std::size_t>(12 + chunk.length));
        }
        return true;
    });
    if (!exif_bytes.empty()) {
        chunks += png_chunk("eXIf", exif_bytes);
    }
    return chunks;
}
