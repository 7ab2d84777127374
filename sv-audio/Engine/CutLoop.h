#pragma once

#include <string>

namespace svaudio {

// Cuts a runaway repetition out of a transcript: the first unit of 1 to 12 user-perceived
// characters that occurs four times in a row (and is not only spaces and dots) ends the text
// after its first copy.
std::string cutLoop(const std::string& text);

}  // namespace svaudio
