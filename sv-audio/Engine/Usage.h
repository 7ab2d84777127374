#pragma once

namespace svaudio {

// What `sv-audio --help` prints: the command line, the configuration, the requests and where the
// README says more.
extern const char* const usageText;

}  // namespace svaudio
