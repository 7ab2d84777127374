#pragma once

namespace platform {

// Makes the OpenMP pool's idle threads sleep instead of spinning. The runtime reads
// OMP_WAIT_POLICY once, when it is loaded and before main runs, so when the variable is unset this
// sets it to PASSIVE and re-executes the program (same process id, arguments and open standard
// streams). Call it first thing in main, before anything reads standard input. A policy the caller
// set is kept; if the program cannot be re-executed it carries on under the runtime's default.
void ensurePassiveWaitPolicy(char** argv);

}  // namespace platform
