#pragma once

namespace audio {

// standard: the converter's default band-limited filter; mastering: its best filter.
enum class ResampleQuality { standard, mastering };

}  // namespace audio
