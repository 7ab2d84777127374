#pragma once
// The leading ids of a long text without tokenizing all of it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace platform::tokenizers {

// The first `maxTokens` ids of `encode(text)`. Encodes ever longer prefixes of the text (doubling
// from a length that usually suffices, each cut before a blank, which pre-tokenizers attach to the
// word after it, else at a character boundary) until one yields well over maxTokens ids, so the ids
// kept are those of the whole text; a short text, or one no prefix suffices for, is encoded whole.
// `encode` may wrap the text (a chat template around it) as long as the text comes last.
std::vector<int32_t> leadingIds(std::string_view text, size_t maxTokens,
                                const std::function<std::vector<int32_t>(std::string_view)>& encode);

}  // namespace platform::tokenizers
