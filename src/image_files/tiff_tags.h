#pragma once

#include <cstdint>

// The TIFF tag and field-type numbers the readers and writers of image files look for (TIFF 6.0;
// the same in BigTIFF and in EXIF's TIFF structure).

constexpr std::uint16_t tiff_tag_image_width = 256;
constexpr std::uint16_t tiff_tag_image_length = 257;
constexpr std::uint16_t tiff_tag_bits_per_sample = 258;
constexpr std::uint16_t tiff_tag_strip_offsets = 273;
constexpr std::uint16_t tiff_tag_samples_per_pixel = 277;
constexpr std::uint16_t tiff_tag_strip_byte_counts = 279;
constexpr std::uint16_t tiff_tag_x_resolution = 282;
constexpr std::uint16_t tiff_tag_y_resolution = 283;
constexpr std::uint16_t tiff_tag_x_position = 286;
constexpr std::uint16_t tiff_tag_y_position = 287;
constexpr std::uint16_t tiff_tag_resolution_unit = 296;
constexpr std::uint16_t tiff_tag_tile_offsets = 324;
constexpr std::uint16_t tiff_tag_tile_byte_counts = 325;
constexpr std::uint16_t tiff_tag_xmp_packet = 700;

constexpr std::uint16_t tiff_type_byte = 1;
constexpr std::uint16_t tiff_type_ascii = 2;
constexpr std::uint16_t tiff_type_short = 3;
constexpr std::uint16_t tiff_type_long = 4;
constexpr std::uint16_t tiff_type_rational = 5;
constexpr std::uint16_t tiff_type_sbyte = 6;
constexpr std::uint16_t tiff_type_undefined = 7;
constexpr std::uint16_t tiff_type_sshort = 8;
constexpr std::uint16_t tiff_type_slong = 9;
constexpr std::uint16_t tiff_type_srational = 10;
constexpr std::uint16_t tiff_type_float = 11;
constexpr std::uint16_t tiff_type_double = 12;
constexpr std::uint16_t tiff_type_ifd = 13;
constexpr std::uint16_t tiff_type_long8 = 16;
constexpr std::uint16_t tiff_type_slong8 = 17;
constexpr std::uint16_t tiff_type_ifd8 = 18;
