#pragma once

namespace platform::serving {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that the parent left closed. A closed
// standard descriptor is the lowest free number, so the first file the process opens would take
// it: a library's warnings on standard error would land inside an output file, and the event
// channel would share its descriptor with standard error. A parent that closes its end of one of
// them no longer ends the process either: SIGPIPE is ignored, a write there fails and the engine
// goes on with its work. Call it first thing in main. Returns false when /dev/null cannot be
// opened (the descriptors stay as they were).
bool reserveStandardDescriptors();

}  // namespace platform::serving
