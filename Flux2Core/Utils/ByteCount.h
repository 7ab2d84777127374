#pragma once

#include <cstdint>
#include <string>

namespace flux2 {

// A byte count in decimal megabytes or gigabytes, file-size style: "0 MB", "15 MB",
// "234.5 MB", "1.5 GB", "12.25 GB".
std::string formatByteCount(int64_t bytes);

}  // namespace flux2
