#pragma once

// The fused result as a new rendition of its frames, in the terms of EXIF and of Adobe's XMP
// Media Management: what names or shows the first frame itself (its document and instance IDs,
// its unique image ID, the previews its maker note keeps) is not copied; the result gets IDs of
// its own, the frame's as the document it is derived from, a History entry, this program as its
// software, and the run's time as its modification. What says when, where and how the shoot was
// made (DateTimeOriginal, the camera, the lens, GPS) stays the frame's, so the result sorts with
// its frames.

#include <exiv2/exiv2.hpp>

// EXIF that names or shows the frame itself: ImageUniqueID, previews in its maker note.
bool identifies_frame(const Exiv2::Exifdatum& datum);

// XMP that names the frame itself: its document and instance IDs, what it was derived from, its
// modification and metadata dates, the tool that made it.
bool identifies_frame(const Exiv2::Xmpdatum& datum);

// Marks the result's metadata (the frame's, less what identifies it) as that of a new rendition
// of the first frame (whose XMP is frame_xmp), stacked from frame_count frames, of
// width x height pixels.
void mark_as_rendition(Exiv2::ExifData& exif, Exiv2::XmpData& xmp, const Exiv2::XmpData& frame_xmp,
                       int frame_count, long width, long height);
