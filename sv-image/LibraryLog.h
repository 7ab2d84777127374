#pragma once

namespace svimage {

// The FLUX.2 library's diagnostic switch as start-up sets it from --verbose.
struct LibraryLog {
  static void setEnabled(bool enabled);
};

}  // namespace svimage
