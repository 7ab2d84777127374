#include "Platform/Tokenizers/LeadingIds.h"

#include <algorithm>

namespace platform::tokenizers {

namespace {

// Where to cut a long text near `length` bytes: before the last blank of the final kilobyte
// (pre-tokenizers attach a blank to the word after it), else at a character boundary.
size_t prefixCut(std::string_view text, size_t length) {
  for (size_t at = length; at + 1024 > length && at > 0; --at)
    if (text[at] == ' ' || text[at] == '\n' || text[at] == '\t') return at;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

}  // namespace

std::vector<int32_t> leadingIds(std::string_view text, size_t maxTokens,
                                const std::function<std::vector<int32_t>(std::string_view)>& encode) {
  // Enough slack that a piece changed by the cut stays beyond the ids kept.
  constexpr size_t margin = 64;
  for (size_t length = std::max<size_t>(4096, (maxTokens + margin) * 16); length < text.size(); length *= 2) {
    std::vector<int32_t> ids = encode(text.substr(0, prefixCut(text, length)));
    if (ids.size() >= maxTokens + margin) {
      ids.resize(maxTokens);
      return ids;
    }
  }
  std::vector<int32_t> ids = encode(text);
  if (ids.size() > maxTokens) ids.resize(maxTokens);
  return ids;
}

}  // namespace platform::tokenizers
