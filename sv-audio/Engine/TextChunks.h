#pragma once

#include <string>
#include <vector>

#include "Platform/Serving/CancellationToken.h"

namespace svaudio {

// The text cut into chunks of at most `max` user-perceived characters, made of whole sentences
// where possible and joined with one space. Never empty for a non-empty text. Takes time linear in
// the text's length; a given `cancel` is checked between pieces (throws Cancelled), so that a
// request holding megabytes of text can be stopped while it is being cut.
std::vector<std::string> chunks(const std::string& text, size_t max,
                                const platform::serving::CancellationToken* cancel = nullptr);

// Appends the pieces of one sentence, cutting one longer than `max` at its last clause mark or
// space within the limit (or at the limit).
void sentences(const std::string& sentence, size_t max, std::vector<std::string>& pieces,
               const platform::serving::CancellationToken* cancel = nullptr);

}  // namespace svaudio
