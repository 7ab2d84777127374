#pragma once

namespace svimage {

// The libraries' diagnostic switches (FLUX.2's leveled log, ERNIE's "[ernie] " lines, the image
// decoders' messages) and the progress lines of downloads and model loads, as start-up sets them
// from --verbose.
struct LibraryLog {
  static void setEnabled(bool enabled);
};

}  // namespace svimage
