/*
 * Turns a model's free-form answer into scores and reasons, trying a strict reading before a loose
 * one. parse() strips the thinking block and end marker, then offers the cleaned text, and after
 * it the raw answer, to fromJson(). When neither holds a usable object, extractScore() and
 * extractReason() search the raw answer by keyword. Nothing but constant pattern tables outlives a
 * call.
 */
#include "FluxTextEncoders/VLM/ImageComparison.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>
#include <regex>

#include "FluxTextEncoders/Utils/TextRemoval.h"
#include "Platform/Text/UnicodeScalars.h"

namespace fluxtext {

namespace {

std::string trimmed(const std::string& text) { return platform::text::trimmedWhiteSpace(text); }

// The members of the answer's JSON object; a member of the wrong type rejects the whole object.
std::optional<FluxImageComparison> fromJson(const std::string& candidate, const std::string& raw) {
  // The cut starts at the last opening brace, so the expected object is flat; a nested one would
  // be cut at its inner brace.
  const size_t open = candidate.rfind('{'), close = candidate.rfind('}');
  if (open == std::string::npos || close == std::string::npos || open >= close) return std::nullopt;
  // The false argument turns off parse exceptions: malformed text yields a discarded value, which
  // fails the is_object() test.
  const auto json = nlohmann::json::parse(candidate.substr(open, close - open + 1), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto score = [&](const char* key, int& out) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int>();
    return true;
  };
  auto reason = [&](const char* key, std::string& out) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  FluxImageComparison result;
  result.rawResponse = raw;
  if (!score("scene_score", result.sceneScore) || !score("style_score", result.styleScore) ||
      !reason("scene_reason", result.sceneReason) || !reason("style_reason", result.styleReason))
    return std::nullopt;
  // The scene score is required, while a missing style score stays -1. contains() has to come
  // first, since operator[] on a const object needs an existing key.
  if (!json.contains("scene_score") || json["scene_score"].is_null()) return std::nullopt;
  return result;
}

int extractScore(const std::string& text, const std::string& keyword) {
  const std::string lower = platform::text::lowercased(text);
  struct Tail {
    const char* pattern;
    int scale;  // the answer's scale: out of 100, or out of 10
  };
  // Tried in order, and the first match decides. The out-of-100 forms come before "/10", which
  // would also match the start of "/100". "Style: 6/10" fails the first three and gives 6 * 10 =
  // 60 from the last; "12/10" gives -1. The gap after the keyword admits no digits, so a match
  // cannot skip over one number to reach another.
  static const Tail tails[] = {{R"([^0-9]*?(\d+)/100)", 100},
                               {R"(_score[^0-9]*?(\d+))", 100},
                               {R"([^0-9]*?(\d+)\s*/\s*100)", 100},
                               {R"([^0-9]*?(\d+)/10)", 10}};
  for (const auto& tail : tails) {
    std::smatch match;
    const std::regex pattern(keyword + tail.pattern, std::regex::icase);
    if (!std::regex_search(lower, match, pattern) || match[1].length() == 0) continue;
    const std::string digits = match[1].str();
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A run of digits too long for an int is reported as no score.
    if (error != std::errc() || end != digits.data() + digits.size()) return -1;
    if (tail.scale == 10) return value <= 10 ? value * 10 : -1;
    return value;
  }
  return -1;
}

// Tries the quoted "_reason" form first, then prose: from "Scene: 8/10. Good match." the second
// pattern skips the score's full stop and returns "Good match."
std::string extractReason(const std::string& text, const std::string& keyword) {
  // "[\s\S]" stands for a dot that also matches line feeds.
  static const char* tails[] = {R"(_reason["\:\s]+([\s\S]*?)["\,\}])", R"([\s\S]*?/10[^.]*\.\s*([\s\S]*?)(?:\n|$))"};
  for (const char* tail : tails) {
    std::smatch match;
    if (std::regex_search(text, match, std::regex(keyword + tail, std::regex::icase))) return trimmed(match[1].str());
  }
  return "";
}

}  // namespace

FluxImageComparison ImageComparisonParser::parse(const std::string& answer) {
  std::string cleaned = answer;
  if (const size_t end = cleaned.find("</think>"); end != std::string::npos) cleaned = cleaned.substr(end + 8);
  cleaned = trimmed(removingAll(cleaned, "<|im_end|>"));
  // The raw answer is the second candidate, so an object that stands only inside the thinking
  // block can still be used.
  for (const std::string* candidate : {static_cast<const std::string*>(&cleaned), &answer}) {
    if (auto parsed = fromJson(*candidate, answer)) return *parsed;
  }
  FluxImageComparison result;
  result.sceneScore = extractScore(answer, "scene");
  result.styleScore = extractScore(answer, "style");
  result.sceneReason = extractReason(answer, "scene");
  result.styleReason = extractReason(answer, "style");
  result.rawResponse = answer;
  return result;
}

}  // namespace fluxtext
