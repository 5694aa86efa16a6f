#pragma once

// A camera's maker note, as the metadata library holds it: parsed into tags of the maker's own
// groups (Exif.Nikon3.*, Exif.Canon.*, ...), or, for makers it does not know, only as the bytes
// of Exif.Photo.MakerNote. Written into another file, those bytes move, and the offsets inside
// them that count from the frame's EXIF no longer hold: every value they point to reads wrong.

#include <exiv2/exiv2.hpp>

#include <string>

// Whether the datum is part of the maker note: its bytes, where the library found it, or a tag
// of a maker's group.
bool is_maker_note(const Exiv2::Exifdatum& datum);

// Whether the EXIF holds a maker note, and whether the library parsed it.
bool has_maker_note(const Exiv2::ExifData& exif);
bool maker_note_is_parsed(const Exiv2::ExifData& exif);

// The maker note's form: its signature and version, where it starts with one ("OLYMP\0\2\0",
// "AOC\0MM"), and its byte order. A library that rewrites a maker note it parsed in another form
// (Olympus' version 2 as version 1, a big-endian note as little-endian) makes readers that know
// the camera's read it wrong.
std::string maker_note_form(const Exiv2::ExifData& exif);

// The EXIF without its maker note.
Exiv2::ExifData without_maker_note(const Exiv2::ExifData& exif);
