#pragma once

#include <cstdint>
#include <string>

#include "image_files/file_bytes.h"
#include "image_files/image_completeness.h"

// The completeness readers of the formats the fuser writes besides TIFF, PNG and JPEG, each told
// by the file's first bytes (header) and checking only what its structure says must be there.

// Which of these formats the first bytes show; each check below takes those bytes.
bool is_bmp(const std::string& header);
bool is_pnm(const std::string& header);
bool is_sun_raster(const std::string& header);
bool is_viff(const std::string& header);
bool is_gif(const std::string& header);
bool is_radiance(const std::string& header);
bool is_openexr(const std::string& header);

// BMP: the pixel rows its header describes, from where it says they begin.
ImageCompleteness check_bmp(const ReadFilePart& read, std::uint64_t file_size);
// PBM, PGM, PPM (binary): the raster after the header; the plain (text) forms, every sample.
ImageCompleteness check_pnm(const ReadFilePart& read, std::uint64_t file_size);
// Sun raster: the colour map and the raster (or the encoded length it records).
ImageCompleteness check_sun_raster(const ReadFilePart& read, std::uint64_t file_size);
// Khoros VIFF (".xv"): the maps and the data after the 1024-byte header.
ImageCompleteness check_viff(const ReadFilePart& read, std::uint64_t file_size);
// GIF: every block and sub-block up to the trailer.
ImageCompleteness check_gif(const ReadFilePart& read, std::uint64_t file_size);
// Radiance RGBE (".hdr"): every scanline, run-length encoded or flat.
ImageCompleteness check_radiance(const ReadFilePart& read, std::uint64_t file_size);
// OpenEXR (scan lines, one part): every chunk the offset table lists, whole.
ImageCompleteness check_openexr(const ReadFilePart& read, std::uint64_t file_size);
