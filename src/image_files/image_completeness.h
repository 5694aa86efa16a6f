#pragma once

#include <cstdint>

#include "image_files/image_header.h"

// Whether an image file holds all that its own structure says it holds, so that a file cut
// short (a full disk under a writer that did not notice) is never taken for a result. Told by
// the file's first bytes: TIFF and BigTIFF (every strip or tile of the first image lies within
// the file), PNG (chunks with valid CRCs up to IEND) and JPEG (from SOI through its segments and
// entropy-coded data to EOI). Files of other formats cannot be checked.
enum class ImageCompleteness { whole, incomplete, unknown_format };

ImageCompleteness check_image_completeness(const ReadFilePart& read, std::uint64_t file_size);
