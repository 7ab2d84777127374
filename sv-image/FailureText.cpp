#include "sv-image/FailureText.h"

#include "Platform/Serving/MemoryFailure.h"
#include "Platform/Text/Graphemes.h"
#include "sv-image/FamilyPipeline.h"

namespace svimage {

std::string FailureText::quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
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

std::string FailureText::cut(const std::string& text) { return platform::Graphemes::prefix(text, 200); }

}  // namespace svimage
