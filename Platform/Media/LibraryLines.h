#pragma once

namespace platform::media {

// Whether the FFmpeg libraries' own lines (their errors, such as a "Header missing" for every
// damaged packet of an MP3) reach standard error; they do until switched off. What decoding
// skips is counted either way (SkippedAudio.h).
void showLibraryLines(bool shown);

}  // namespace platform::media
