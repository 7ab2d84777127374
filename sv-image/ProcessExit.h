#pragma once

namespace svimage {

// Ends the process at once with the code, after flushing standard output and error (events are flushed as
// they are written). Destructors of
// static objects do not run: the standard-input reader may still be blocked in a read.
[[noreturn]] void exitProcess(int code);

}  // namespace svimage
