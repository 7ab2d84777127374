/*
 * Builds the lookup tables of the token vocabulary and turns token ids into text and words. The
 * constructor sorts out special pieces and language tags once, and load feeds it from a file.
 * decodeWords derives token end times and passes them to decodeTimedWords, which groups pieces
 * into words at each word marker and scores them with meanConfidence. Ids without a piece are
 * skipped in decoding.
 */
#include "ParakeetASR/ParakeetVocabulary.h"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/Files/InputFile.h"
#include "Platform/Text/UnicodeScalars.h"

namespace parakeet {
namespace {

const std::string kWordMarker = "\xE2\x96\x81";  // U+2581

// Parses the whole key as a decimal with an optional sign; an empty key, a lone sign or any other
// character gives nullopt.
std::optional<int64_t> decimalKey(const std::string& key) {
  size_t i = 0;
  bool negative = false;
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
  if (i == key.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
    // Tested before multiplying so that v * 10 + 9 still fits. This stops slightly short of the
    // limit: INT64_MAX itself is refused.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (key[i] - '0');
  }
  return negative ? -v : v;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string trimSpacesAndTabs(const std::string& s) {
  const size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

bool startsWithPunctuation(const std::string& text) {
  const std::u32string scalars = platform::text::scalars(text);
  return !scalars.empty() && platform::text::isPunctuation(scalars.front());
}

}  // namespace

// The result is the geometric mean of the token probabilities: 0.9 and 0.4 give exp((ln 0.9 + ln
// 0.4) / 2) = 0.6. The cap at 1 absorbs rounding.
float meanConfidence(const std::vector<float>& logProbs) {
  if (logProbs.empty()) return 0;
  float sum = 0;
  for (float v : logProbs) sum += v;
  return std::min(std::exp(sum / static_cast<float>(logProbs.size())), 1.0f);
}

ParakeetVocabulary::ParakeetVocabulary(std::map<int64_t, std::string> idToToken) : idToToken_(std::move(idToToken)) {
  for (const auto& [id, piece] : idToToken_) {
    // Any piece in angle brackets counts as special, so a language tag such as "<|en|>" lands in
    // both tables.
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') specialTokenIds_.insert(id);
    // Six or seven bytes leave room for a code of two or three letters between "<|" and "|>". Ids
    // below 24 are never taken as tags, whatever their spelling.
    if (id < 24 || piece.size() < 6 || piece.size() > 7 || !startsWith(piece, "<|") ||
        piece.compare(piece.size() - 2, 2, "|>") != 0)
      continue;
    const std::string code = piece.substr(2, piece.size() - 4);
    bool lower = true;
    for (char c : code) lower = lower && c >= 'a' && c <= 'z';
    // Ids come in ascending order, so if a code occurs twice the higher id stays.
    if (lower) languageTagIds_[code] = id;
  }
}

ParakeetVocabulary ParakeetVocabulary::load(const std::filesystem::path& file) {
  const auto contents = platform::files::InputFile::tryReadText(file);
  if (!contents) throw std::runtime_error("cannot read " + file.string());
  nlohmann::json j = nlohmann::json::parse(*contents, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw std::runtime_error(file.string() + " is not a JSON object");
  std::map<int64_t, std::string> ids;
  for (const auto& [key, value] : j.items()) {
    // Checked before the key is parsed, so a non-text value is an error even under a key that
    // would be ignored.
    if (!value.is_string()) throw std::runtime_error(file.string() + ": the value of '" + key + "' is not text");
    // Keys such as "05" and "5" name the same id; the one visited later overwrites the other.
    if (auto id = decimalKey(key)) ids[*id] = value.get<std::string>();
  }
  return ParakeetVocabulary(std::move(ids));
}

std::string ParakeetVocabulary::decode(const std::vector<int64_t>& ids) const {
  std::string text;
  for (int64_t id : ids) {
    auto found = idToToken_.find(id);
    if (found != idToToken_.end()) text += replaceAll(found->second, kWordMarker, " ");
  }
  return trimSpacesAndTabs(text);
}

std::vector<ParakeetDecodedWord> ParakeetVocabulary::decodeTimedWords(const std::vector<int64_t>& ids,
                                                                      const std::vector<float>& logProbs,
                                                                      const std::optional<std::vector<double>>& starts,
                                                                      const std::optional<std::vector<double>>& ends,
                                                                      bool punctuationUsesPreviousEnd) const {
  // Without one log-probability per id no word can be scored, so the whole text comes back as a
  // single word without times.
  if (ids.size() != logProbs.size()) {
    ParakeetDecodedWord whole;
    whole.value.word = decode(ids);
    return {whole};
  }
  // Times are used only when both lists match the ids in length; otherwise the words keep empty
  // times.
  const bool timed = starts && ends && starts->size() == ids.size() && ends->size() == ids.size();
  std::vector<ParakeetDecodedWord> words;
  ParakeetDecodedWord current;
  std::optional<double> start, end;
  const auto close = [&] {
    current.value.confidence = meanConfidence(current.tokenLogProbs);
    current.value.startTime = start;
    current.value.endTime = end;
    words.push_back(std::move(current));
    // A moved-from word has no dependable content, so a fresh one is assigned before the next
    // piece is added.
    current = ParakeetDecodedWord();
    start.reset();
    end.reset();
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    auto found = idToToken_.find(ids[i]);
    if (found == idToToken_.end()) continue;
    const std::string& piece = found->second;
    const bool startsWord = startsWith(piece, kWordMarker);
    const std::string text = replaceAll(piece, kWordMarker, "");
    // A lone marker piece adds no text, so the next marker does not close a word after it; its
    // log-probability and start time go to the word that follows.
    if (startsWord && !current.value.word.empty()) close();
    current.value.word += text;
    current.tokenLogProbs.push_back(logProbs[i]);
    if (timed) {
      const bool hadStart = start.has_value();
      if (!start) start = (*starts)[i];
      // Punctuation attached to a started word can leave the end alone: "yes" ending at 1.4
      // followed by "." ending at 2.1 still ends at 1.4.
      const bool keepEnd = punctuationUsesPreviousEnd && !startsWord && hadStart && startsWithPunctuation(text);
      if (!keepEnd) end = (*ends)[i];
    }
  }
  if (!current.value.word.empty()) close();
  return words;
}

std::vector<audio::WordConfidence> ParakeetVocabulary::decodeWords(
    const std::vector<int64_t>& ids, const std::vector<float>& logProbs,
    const std::optional<std::vector<double>>& tokenStartTimes, const std::optional<double>& frameDuration) const {
  std::optional<std::vector<double>> starts, ends;
  if (tokenStartTimes && frameDuration) {
    starts = tokenStartTimes;
    ends = std::vector<double>();
    // Each token is taken to last one frame: a start of 1.2 with frames of 0.08 ends at 1.28.
    for (double s : *tokenStartTimes) ends->push_back(s + *frameDuration);
  }
  std::vector<audio::WordConfidence> out;
  for (auto& w : decodeTimedWords(ids, logProbs, starts, ends, false)) out.push_back(std::move(w.value));
  return out;
}

// With tags en, de and fr, the list " EN, xx" masks de and fr; the unknown xx is ignored.
std::set<int64_t> ParakeetVocabulary::maskedLanguageTokenIds(const std::optional<std::string>& allowing) const {
  if (!allowing) return {};
  std::string list = *allowing;
  for (char& c : list) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::set<int64_t> allowed;
  size_t begin = 0;
  // begin ends up at size + 1 after the last entry, which stops the loop; empty entries are
  // dropped below.
  while (begin <= list.size()) {
    size_t comma = list.find(',', begin);
    if (comma == std::string::npos) comma = list.size();
    std::string code = list.substr(begin, comma - begin);
    const size_t a = code.find_first_not_of(" \t\n\r");
    code = a == std::string::npos ? "" : code.substr(a, code.find_last_not_of(" \t\n\r") - a + 1);
    if (!code.empty())
      if (auto found = languageTagIds_.find(code); found != languageTagIds_.end()) allowed.insert(found->second);
    begin = comma + 1;
  }
  // Without this, a list of unknown codes would mask every language tag.
  if (allowed.empty()) return {};
  std::set<int64_t> masked;
  for (const auto& [code, id] : languageTagIds_)
    if (!allowed.count(id)) masked.insert(id);
  return masked;
}

}  // namespace parakeet
