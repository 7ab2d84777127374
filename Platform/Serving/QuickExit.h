#pragma once

namespace platform::serving {

// Ends the process at once with `code`: standard output and error are flushed (events are
// written as they come), the temporaries of unfinished atomic writes are removed, and neither
// exit handlers nor destructors of static objects run, so a reader thread blocked in a read
// or a worker in mid-request cannot hold the exit up.
[[noreturn]] void quickExit(int code);

}  // namespace platform::serving
