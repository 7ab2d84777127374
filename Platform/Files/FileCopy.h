#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform::files {

// Copies the ordinary file `from` (a link to one counts) to `to`, a new file that must not exist
// yet, with the source's permission bits. Meant for the inside of a folder that is itself written
// whole (AtomicFolder); `to` is not written through a temporary of its own. The kernel copies
// where it can, read and write where it cannot; `progress`, when given, is told the bytes of each
// piece as it lands (a copy of gigabytes takes long enough to be watched). Every failure throws
// FileError with the system's own reason (a full disk is "No space left on device"): open, read or
// notOrdinaryFile for the source, create or write for the copy, which is then removed.
void copyFile(const std::string& from, const std::string& to, const std::function<void(uint64_t)>& progress = {});

}  // namespace platform::files
