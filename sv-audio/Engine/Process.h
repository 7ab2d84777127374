#pragma once

#include "sv-audio/Engine/ModelLoaders.h"

namespace svaudio {

// The value after the first item exactly equal to `name` (the program path included), if any.
const char* arg(int argc, char** argv, const char* name);

// The whole life of the process: --version, the configuration, "ready", the reading loop and the
// serial work queue. Returns the exit status (or ends the process at end of input).
int runProcess(int argc, char** argv, const ModelFamilies& families);

}  // namespace svaudio
