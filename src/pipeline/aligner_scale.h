#pragma once

#include <optional>

#include "image_files/image_header.h"

// The aligner's scale for frames of this shape: 2 (control points found at a quarter of the
// size) where the frames are large enough for it, smaller where they are not, so that small
// frames (microscope and machine-vision cameras) align too; 2 when the shape is not known.
// The thresholds were measured with the real aligner (bench/aligner_scale.py).
int aligner_scale(const std::optional<ImageShape>& shape);
