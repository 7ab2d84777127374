/*
 * Turns a free-form model reply into two scores and their reasons. parseVLMScores takes the first
 * reading that succeeds: the brace span of the cleaned reply, the last brace pair of the untouched
 * reply, then regular expressions run once per keyword. Both JSON readings go through decodeBoth,
 * which turns a decoding error into an empty result, so malformed JSON leads on to the next
 * reading instead of throwing. Reasons come only from the JSON readings.
 */
#include "Flux2Core/Training/Loop/VLMScoreParsing.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

#include "Flux2Core/Utils/Flux2Debug.h"

namespace flux2 {

namespace {

// Null counts as absent, but a score written as 85.0 or "85" throws. The value is read as 64 bits
// first, so 3000000000 is refused rather than wrapped into an int.
std::optional<int> intField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) throw std::invalid_argument(std::string(key) + " is not an integer");
  const int64_t value = it->get<int64_t>();
  if (value < INT32_MIN || value > INT32_MAX) throw std::invalid_argument(std::string(key) + " out of range");
  return int(value);
}

std::optional<std::string> textField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not a string");
  return it->get<std::string>();
}

// isspace is undefined for a negative char, which a UTF-8 byte can be, hence the casts.
std::string trim(const std::string& s) {
  size_t begin = 0, end = s.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return s.substr(begin, end - begin);
}

// The removed text must not be empty, or the loop would find it at the same position forever.
std::string removeAll(std::string s, const std::string& what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
  return s;
}

int clamp100(int v) { return std::clamp(v, 0, 100); }

// Decodes the span; a record counts only with both scores.
std::optional<ScoreJSON> decodeBoth(const std::string& span) {
  // One missing score rejects the whole record, and so does a reason of the wrong type, because
  // decode throws for it.
  try {
    ScoreJSON decoded = ScoreJSON::decode(span);
    if (decoded.sceneScore && decoded.styleScore) return decoded;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Both scores must be present, which decodeBoth ensures. A score of 120 becomes 100.
VLMParsedScores fromJSON(const ScoreJSON& s) {
  return {clamp100(*s.sceneScore), clamp100(*s.styleScore), s.sceneReason.value_or(""), s.styleReason.value_or("")};
}

}  // namespace

ScoreJSON ScoreJSON::decode(const std::string& text) {
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(e.what());
  }
  if (!object.is_object()) throw std::invalid_argument("not a JSON object");
  ScoreJSON s;
  s.sceneScore = intField(object, "scene_score");
  s.styleScore = intField(object, "style_score");
  s.sceneReason = textField(object, "scene_reason");
  s.styleReason = textField(object, "style_reason");
  return s;
}

VLMParsedScores VLMScoreParsing::parseVLMScores(const std::string& reply) {
  std::string cleaned = reply;
  // Drops everything through the first closing tag (8 characters), so braces in the reasoning
  // before it cannot widen the span below.
  if (size_t think = cleaned.find("</think>"); think != std::string::npos) cleaned = cleaned.substr(think + 8);
  cleaned = trim(removeAll(cleaned, "<|im_end|>"));

  const size_t first = cleaned.find('{'), last = cleaned.rfind('}');
  if (first != std::string::npos && last != std::string::npos && last >= first) {
    const std::string span = cleaned.substr(first, last - first + 1);
    if (auto decoded = decodeBoth(span)) {
      Flux2Debug::info("[VLM] Parsed: scene=" + std::to_string(*decoded->sceneScore) +
                       ", style=" + std::to_string(*decoded->styleScore));
      return fromJSON(*decoded);
    }
    Flux2Debug::info("[VLM] JSON parse failed: " + span.substr(0, 100));
  }

  // Starting at the last opening brace helps when several objects appear: for {x} {"scene_score":
  // 80, "style_score": 70} the span above covers both and fails to parse, while this one gives 80
  // and 70.
  const size_t rawFirst = reply.rfind('{'), rawLast = reply.rfind('}');
  if (rawFirst != std::string::npos && rawLast != std::string::npos && rawLast > rawFirst) {
    if (auto decoded = decodeBoth(reply.substr(rawFirst, rawLast - rawFirst + 1))) {
      Flux2Debug::info("[VLM] Parsed (raw): scene=" + std::to_string(*decoded->sceneScore) +
                       ", style=" + std::to_string(*decoded->styleScore));
      return fromJSON(*decoded);
    }
  }

  const int scene = extractScore100(reply, "scene"), style = extractScore100(reply, "style");
  if (scene == -1 && style == -1) {
    std::printf("  Warning: VLM score parsing failed\n");
    return {};
  }
  Flux2Debug::info("[VLM] Regex fallback: scene=" + std::to_string(scene) + ", style=" + std::to_string(style));
  // A keyword without a score arrives as -1 and becomes 0, so scene -1 and style 70 give 0 and 70.
  return {std::max(scene, 0), std::max(style, 0), "", ""};
}

int VLMScoreParsing::extractScore100(const std::string& text, const std::string& keyword) {
  std::string lower = text;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::string patterns[] = {
      keyword + "_score\"?\\s*:?\\s*(\\d+)",
      keyword + "[^0-9]*?(\\d+)\\s*/\\s*100",
      keyword + "[^0-9]*?(\\d{2,3})\\b",
      "(\\d{2,3})\\s*(?:for|/100)\\s*" + keyword,
  };
  // Order matters, strictest form first: "Scene: 85/100" fails the first pattern for lack of
  // "_score", and the second captures 85. Only the first match of each pattern is tried; a value
  // above 100, or one too long for stoi, moves on to the next pattern.
  for (const std::string& pattern : patterns) {
    try {
      std::regex re(pattern, std::regex::ECMAScript | std::regex::icase);
      std::smatch match;
      if (!std::regex_search(lower, match, re) || match.size() < 2 || match[1].length() == 0) continue;
      const std::string digits = match[1].str();
      const int value = std::stoi(digits);
      if (value >= 0 && value <= 100) return value;
    } catch (const std::exception&) {
      // A pattern that does not compile (a keyword with regex syntax) moves on to the next.
    }
  }
  return -1;
}

}  // namespace flux2
