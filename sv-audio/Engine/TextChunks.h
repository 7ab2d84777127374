#pragma once

#include <string>
#include <vector>

namespace svaudio {

// The text cut into chunks of at most `max` user-perceived characters, made of whole sentences
// where possible and joined with one space. Never empty for a non-empty text.
std::vector<std::string> chunks(const std::string& text, size_t max);

// Appends the pieces of one sentence, cutting one longer than `max` at its last clause mark or
// space within the limit (or at the limit).
void sentences(const std::string& sentence, size_t max, std::vector<std::string>& pieces);

}  // namespace svaudio
