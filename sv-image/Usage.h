#pragma once

namespace svimage {

// What `sv-image --help` prints: the command line, the configuration keys, the requests and where
// the README says more.
extern const char* const usageText;

}  // namespace svimage
