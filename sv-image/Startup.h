#pragma once

#include "sv-image/Families.h"

namespace svimage {

// "sv-image 1 · Veltrane 3.2.0 · ernie-image-turbo 0.24.0"
extern const char* const versionText;

// The whole process: start-up in its fixed order, then the request loop. Never returns.
[[noreturn]] void runImageEngine(int argc, char** argv, const FamilyMakers& makers);

}  // namespace svimage
