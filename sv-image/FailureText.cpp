#include "sv-image/FailureText.h"

#include "Platform/Json/QuotedText.h"
#include "Platform/Serving/MemoryFailure.h"
#include "Platform/Text/Graphemes.h"
#include "Platform/Text/WellFormed.h"
#include "Tensor/Memory.h"
#include "sv-image/FamilyPipeline.h"

namespace svimage {

std::string FailureText::quoted(std::string_view text) {
  return platform::quoted(text, platform::Escapes::errorValue);
}

std::string FailureText::of(const std::exception& error, const FamilyPipeline* family) {
  // Memory that could not be had, wherever it was asked for: the caller may free some and retry.
  if (auto text = platform::serving::memoryFailureText(error)) return *text;
  if (family != nullptr) {
    if (auto text = family->displayText(error)) return *text;
  }
  // EngineError, the image writer's errors and system errors all carry their display text.
  std::string text = error.what();
  return text.empty() ? "unknown error" : text;
}

std::string FailureText::cut(const std::string& text, bool memoryShort) {
  constexpr size_t kLength = 200;
  // A text of no more characters than that has no more user-perceived ones either: kept whole.
  if (memoryShort || platform::text::wellFormedCharacters(text) <= kLength)
    return platform::text::wellFormedUtf8(text, kLength);
  return platform::Graphemes::prefix(text, kLength);
}

std::string FailureText::message(const std::exception& error, const FamilyPipeline* family) {
  const bool memoryShort = platform::serving::isMemoryFailure(error) || !tensor::memory::hasSpareRoom();
  return cut(of(error, family), memoryShort);
}

}  // namespace svimage
