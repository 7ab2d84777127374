#pragma once
// The pipeline's "[ernie] " diagnostic lines on standard error, written only when the engine's
// ernieChannel is on.
#include <string>

#include "sv-image/ErnieVerbose.h"

namespace svimage {

void ernieLog(const std::string& message);

}  // namespace svimage
