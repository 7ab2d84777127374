#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace platform::text {

// Well-formed UTF-8 of the input: each maximal ill-formed subpart becomes one U+FFFD, the way the
// reference tokenizers repair bytes. Only the first `characters` characters (Unicode scalars, a
// replacement counting as one) are kept. Plain byte work: no ICU, and nothing allocated but the
// result, so it serves where memory may be short.
std::string wellFormedUtf8(std::string_view bytes, size_t characters = std::numeric_limits<size_t>::max());

// How many characters wellFormedUtf8 would find in the whole input, counted without allocating.
size_t wellFormedCharacters(std::string_view bytes);

}  // namespace platform::text
