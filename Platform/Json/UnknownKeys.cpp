/*
 * Compares the keys of a JSON object with the list its reader takes and words a line for each
 * stranger. firstMentions drives the rest: of collects the strangers, a set shared by the whole
 * process filters out those named before, and describe words what remains, asking nearest for a
 * suggestion. nearest ranks the known keys by editDistance within the limit slipsAllowed gives.
 * That set, under its own mutex, is the state kept between calls.
 */
#include "Platform/Json/UnknownKeys.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "Platform/Json/QuotedText.h"

namespace platform {
namespace {

// Edits between the two texts, byte by byte: insertions, deletions, substitutions and swaps of
// two neighbouring characters, one each (the restricted Damerau-Levenshtein distance).
size_t editDistance(std::string_view a, std::string_view b) {
  const size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i bytes of a and the first j bytes of b, so row 0
  // and column 0 are pure insertions or deletions.
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Without this step a swap would cost two edits: "stesp" against "steps" takes d[3][3] + 1 =
      // 1 here.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

size_t slipsAllowed(std::string_view key) { return key.size() <= 4 ? 1 : key.size() <= 8 ? 2 : 3; }

// A key as a line shows it: a long one cut at a character boundary after 64 bytes.
std::string quotedKey(std::string_view key) {
  constexpr size_t kShown = 64;
  if (key.size() <= kShown) return quoted(key, Escapes::errorValue);
  // key[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut moves back,
  // so a character that straddles byte 64 is dropped whole.
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
  return quoted(key.substr(0, cut), Escapes::errorValue) + "\u2026";
}

constexpr size_t kRemembered = 1024;

}  // namespace

std::vector<std::string> UnknownKeys::of(const nlohmann::json& object, const Known& known) {
  std::vector<std::string> unknown;
  if (!object.is_object()) return unknown;
  for (const auto& [key, value] : object.items())
    if (std::find(known.begin(), known.end(), key) == known.end()) unknown.push_back(key);
  return unknown;
}

std::optional<std::string_view> UnknownKeys::nearest(std::string_view key, const Known& known) {
  std::optional<std::string_view> best;
  // One above the limit, so the strict comparisons below accept a distance up to the limit and
  // keep the earlier key on a tie. A key of 5 bytes starts at 3 and accepts 2.
  size_t bestDistance = slipsAllowed(key) + 1;
  for (const std::string_view candidate : known) {
    // The lengths alone already tell a key too far off (and keep a huge key from costing much).
    const size_t apart = key.size() > candidate.size() ? key.size() - candidate.size() : candidate.size() - key.size();
    if (apart >= bestDistance) continue;
    const size_t distance = editDistance(key, candidate);
    if (distance < bestDistance) best = candidate, bestDistance = distance;
  }
  return best;
}

std::string UnknownKeys::describe(std::string_view key, std::string_view where, const Known& known) {
  std::string text = "unknown key " + quotedKey(key) + " in " + std::string(where) + ", ignored: ";
  if (const auto near = nearest(key, known)) return text + "did you mean " + quotedKey(*near) + "?";
  text += "it takes ";
  for (size_t i = 0; i < known.size(); ++i)
    text += (i == 0 ? "" : i + 1 == known.size() ? " or " : ", ") + std::string(known[i]);
  return text;
}

void UnknownKeys::firstMentions(const nlohmann::json& object, std::string_view where, const Known& known,
                                std::vector<std::string>* lines) {
  static std::mutex lock;
  static std::set<std::pair<std::string, std::string>> named;
  if (!lines) return;
  for (const std::string& key : of(object, known)) {
    {
      // Held for the set alone: describe runs after the release, so its distance tables do not
      // hold up other threads.
      std::lock_guard<std::mutex> hold(lock);
      if (named.size() >= kRemembered || !named.emplace(std::string(where), key).second) continue;
    }
    lines->push_back(describe(key, where, known));
  }
}

}  // namespace platform
