/*
 * Cuts text into the pieces a tokenizer model works on, following a JSON node. Each pre-tokenizer
 * walks the current pieces through splitEach, which collects the new pieces and replaces the old
 * list. Most of them find byte ranges first, by regex or by a test on single characters, and leave
 * the cutting to splitPiece, where a Behavior decides what becomes of the matched ranges. The
 * byte-level variants also rewrite each piece into the byte-level alphabet after cutting. The
 * atStart flag travels along so that a later step can still recognise the piece that begins the
 * input.
 */
#include "Platform/Tokenizers/PreTokenizer.h"

#include <functional>
#include <utility>

#include "Platform/Text/UserCharacters.h"
#include "Platform/Tokenizers/ByteLevel.h"
#include "Platform/Tokenizers/Pattern.h"
#include "Platform/Tokenizers/Utf8.h"

namespace platform::tokenizers {

namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

// What happens to the matches. With "-" as the pattern, "a--b" becomes: removed "a" "b"; isolated
// "a" "-" "-" "b"; mergedWithPrevious "a-" "-" "b"; mergedWithNext "a" "-" "-b"; contiguous "a"
// "--" "b".
enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

Behavior behaviorOf(const nlohmann::json& node, const ComponentContext& context) {
  const std::string name = context.string(node, "behavior", "Isolated");
  if (name == "Removed") return Behavior::removed;
  if (name == "Isolated") return Behavior::isolated;
  if (name == "MergedWithPrevious") return Behavior::mergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::mergedWithNext;
  if (name == "Contiguous") return Behavior::contiguous;
  context.invalid("unknown split behavior \"" + name + "\"");
}

// Cuts one piece at the matches, which cover parts of it left to right; what lies between matches
// becomes pieces too, then the behavior decides where the matches go.
void splitPiece(const PreToken& piece, const Ranges& matches, Behavior behavior, bool invert,
                std::vector<PreToken>& out) {
  struct Span {
    size_t begin, end;
    bool match;
  };
  // The spans cover the whole piece without gaps or overlap, which is what lets the merging below
  // join neighbours by moving just one end.
  std::vector<Span> spans;
  size_t last = 0;
  for (const auto& [begin, end] : matches) {
    // With invert the flags are swapped: the text between the matches counts as the match, and the
    // real matches count as plain text.
    if (begin > last) spans.push_back({last, begin, invert});
    spans.push_back({begin, end, !invert});
    last = end;
  }
  if (last < piece.text.size()) spans.push_back({last, piece.text.size(), invert});

  std::vector<Span> merged;
  switch (behavior) {
    case Behavior::removed:
      for (const auto& s : spans)
        if (!s.match) merged.push_back(s);
      break;
    case Behavior::isolated:
      merged = std::move(spans);
      break;
    case Behavior::mergedWithPrevious: {
      // Only the first match after plain text is joined to it. A match that follows another match,
      // or that opens the piece, stands alone.
      bool previousMatch = false;
      for (const auto& s : spans) {
        if (s.match && !previousMatch && !merged.empty())
          merged.back().end = s.end;
        else
          merged.push_back(s);
        previousMatch = s.match;
      }
      break;
    }
    case Behavior::mergedWithNext: {
      bool previousMatch = false;
      // Walks from the back, so that "next" is the span already in merged; a match then extends
      // that span's beginning.
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->match && !previousMatch && !merged.empty())
          merged.back().begin = it->begin;
        else
          merged.push_back(*it);
        previousMatch = it->match;
      }
      // The backward walk collected the spans last to first; the pieces must leave in text order.
      std::reverse(merged.begin(), merged.end());
      break;
    }
    case Behavior::contiguous: {
      bool previousMatch = false;
      for (const auto& s : spans) {
        // Neighbours with the same flag are joined, which turns a run of single-character matches
        // into one piece.
        if (s.match == previousMatch && !merged.empty())
          merged.back().end = s.end;
        else
          merged.push_back(s);
        previousMatch = s.match;
      }
      break;
    }
  }
  // Empty spans, as a zero-width match produces, are dropped. Only a piece that starts at byte 0
  // inherits atStart, so if leading text was removed, no piece carries the flag.
  for (const auto& s : merged)
    if (s.end > s.begin) out.push_back({piece.text.substr(s.begin, s.end - s.begin), piece.atStart && s.begin == 0});
}

// Each character for which the test holds is a match of its own.
Ranges characterMatches(const std::string& text, const std::function<bool(char32_t)>& test) {
  Ranges matches;
  for (size_t i = 0; i < text.size();) {
    // The step is the byte length of the character, so ranges begin and end on character
    // boundaries.
    const size_t n = characterLength(text, i);
    if (test(characterAt(text, i))) matches.emplace_back(i, i + n);
    i += n;
  }
  return matches;
}

template <typename Cut>
void splitEach(std::vector<PreToken>& pieces, Cut cut) {
  std::vector<PreToken> out;
  out.reserve(pieces.size());
  for (const auto& piece : pieces) cut(piece, out);
  pieces = std::move(out);
}

class Split : public PreTokenizer {
 public:
  Split(Pattern pattern, Behavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void apply(std::vector<PreToken>& pieces) const override {
    splitEach(pieces, [&](const PreToken& piece, std::vector<PreToken>& out) {
      splitPiece(piece, pattern_.findAll(piece.text), behavior_, invert_, out);
    });
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

class ByteLevelSplit : public PreTokenizer {
 public:
  ByteLevelSplit(bool addPrefixSpace, bool useRegex) : addPrefixSpace_(addPrefixSpace) {
    // The last two alternatives split a run of blanks so that its last space stays with the
    // following word: "a  b" gives "a", " ", " b". Without use_regex the piece is encoded uncut.
    if (useRegex)
      regex_ = std::make_unique<UnicodeRegex>(
          "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+");
  }
  void apply(std::vector<PreToken>& pieces) const override {
    splitEach(pieces, [&](const PreToken& piece, std::vector<PreToken>& out) {
      PreToken prefixed = piece;
      // The space goes before each piece that lacks one, not just before the piece at the start of
      // the input.
      if (addPrefixSpace_ && (prefixed.text.empty() || prefixed.text[0] != ' ')) prefixed.text = " " + prefixed.text;
      // out already holds the encoded pieces of earlier input; remembering where this piece begins
      // keeps them from being encoded twice.
      const size_t first = out.size();
      if (regex_)
        splitPiece(prefixed, regex_->findAll(prefixed.text), Behavior::isolated, false, out);
      else if (!prefixed.text.empty())
        out.push_back(std::move(prefixed));
      // Encoding has to come after the split, because the regex looks for real blanks, letters and
      // digits, which the byte-level alphabet writes differently.
      for (size_t i = first; i < out.size(); ++i) out[i].text = ByteLevel::encoded(out[i].text);
    });
  }

 private:
  bool addPrefixSpace_;
  std::unique_ptr<UnicodeRegex> regex_;
};

enum class PrependScheme { always, first, never };

// Replaces spaces by a marker character and cuts before each marker. With "_" as the marker and
// the scheme always, "a  b" becomes "_a__b" and then "_a", "_", "_b".
class Metaspace : public PreTokenizer {
 public:
  Metaspace(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
  void apply(std::vector<PreToken>& pieces) const override {
    const char32_t marker = characterAt(replacement_, 0);
    splitEach(pieces, [&](const PreToken& piece, std::vector<PreToken>& out) {
      PreToken replaced{"", piece.atStart};
      replaced.text.reserve(piece.text.size() + replacement_.size());
      // Going byte by byte is enough, since no byte inside a multi-byte UTF-8 character equals a
      // space.
      for (char c : piece.text) {
        if (c == ' ')
          replaced.text += replacement_;
        else
          replaced.text += c;
      }
      // Text that began with a space already has its marker, so a second one is not put in front.
      const bool starts = replaced.text.compare(0, replacement_.size(), replacement_) == 0;
      if (!starts && (scheme_ == PrependScheme::always || (scheme_ == PrependScheme::first && piece.atStart)))
        replaced.text.insert(0, replacement_);
      if (split_)
        splitPiece(replaced, characterMatches(replaced.text, [&](char32_t c) { return c == marker; }),
                   Behavior::mergedWithNext, false, out);
      else if (!replaced.text.empty())
        out.push_back(std::move(replaced));
    });
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

class Digits : public PreTokenizer {
 public:
  explicit Digits(bool individual) : individual_(individual) {}
  void apply(std::vector<PreToken>& pieces) const override {
    splitEach(pieces, [&](const PreToken& piece, std::vector<PreToken>& out) {
      // Digits are matched one at a time, so isolated cuts "ab12" into "ab", "1", "2", while
      // contiguous gives "ab", "12".
      splitPiece(piece, characterMatches(piece.text, isNumeric),
                 individual_ ? Behavior::isolated : Behavior::contiguous, false, out);
    });
  }

 private:
  bool individual_;
};

class Whitespace : public PreTokenizer {
 public:
  Whitespace() : regex_("\\w+|[^\\w\\s]+") {}
  void apply(std::vector<PreToken>& pieces) const override {
    splitEach(pieces, [&](const PreToken& piece, std::vector<PreToken>& out) {
      // Inverting makes the gaps between the regex matches the part to remove: "Hi, you" leaves
      // "Hi", "," and "you".
      splitPiece(piece, regex_.findAll(piece.text), Behavior::removed, true, out);
    });
  }

 private:
  UnicodeRegex regex_;
};

class WhitespaceSplit : public PreTokenizer {
 public:
  void apply(std::vector<PreToken>& pieces) const override {
    splitEach(pieces, [&](const PreToken& piece, std::vector<PreToken>& out) {
      // Punctuation stays with its word here: "Hi, you" leaves "Hi," and "you".
      splitPiece(piece, characterMatches(piece.text, isWhiteSpace), Behavior::removed, false, out);
    });
  }
};

class BlankSplit : public PreTokenizer {
 public:
  void apply(std::vector<PreToken>& pieces) const override {
    splitEach(pieces, [&](const PreToken& piece, std::vector<PreToken>& out) {
      std::string word;
      bool first = true;
      // Emits the word gathered so far. An empty word is skipped, so text that begins with a blank
      // yields no empty piece, and only the first word can inherit atStart.
      const auto close = [&] {
        if (word.empty()) return;
        out.push_back({ByteLevel::encoded(word), piece.atStart && first});
        first = false;
        word.clear();
      };
      for (const std::string& character : platform::text::userCharacters(piece.text)) {
        // The word is closed before the blank is added, so the blank opens the next word; "a  b"
        // gives "a", " ", " b" before encoding.
        if (character == " " || character == "\n" || character == "\t") close();
        word += character;
      }
      // The last word has no blank after it to close it.
      close();
    });
  }
};

class Sequence : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
  void apply(std::vector<PreToken>& pieces) const override {
    for (const auto& step : steps_) step->apply(pieces);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

PrependScheme prependSchemeOf(const nlohmann::json& node, const ComponentContext& context) {
  // An explicit scheme wins over add_prefix_space; a null one counts as absent.
  if (node.contains("prepend_scheme") && !node["prepend_scheme"].is_null()) {
    const std::string scheme = context.string(node, "prepend_scheme", "always");
    if (scheme == "always") return PrependScheme::always;
    if (scheme == "first") return PrependScheme::first;
    if (scheme == "never") return PrependScheme::never;
    context.invalid("unknown prepend scheme \"" + scheme + "\"");
  }
  // Older files say add_prefix_space instead.
  return context.boolean(node, "add_prefix_space", true) ? PrependScheme::always : PrependScheme::never;
}

std::string replacementOf(const nlohmann::json& node, const ComponentContext& context) {
  const std::string replacement = context.string(node, "replacement", "\xE2\x96\x81");
  // apply compares single characters with the first character of the replacement, so a longer
  // replacement would never be cut correctly.
  if (replacement.empty() || characterLength(replacement, 0) != replacement.size())
    context.invalid("the Metaspace replacement must be one character");
  return replacement;
}

}  // namespace

std::unique_ptr<PreTokenizer> makeBlankSplit() { return std::make_unique<BlankSplit>(); }

std::unique_ptr<PreTokenizer> makePreTokenizer(const nlohmann::json& node, const ComponentContext& context) {
  if (node.is_null()) return nullptr;
  const std::string type = context.typeOf(node, "pre-tokenizer");
  if (type == "Split")
    return std::make_unique<Split>(patternOf(node, context), behaviorOf(node, context),
                                   context.boolean(node, "invert", false));
  if (type == "ByteLevel")
    return std::make_unique<ByteLevelSplit>(context.boolean(node, "add_prefix_space", true),
                                            context.boolean(node, "use_regex", true));
  if (type == "Metaspace")
    return std::make_unique<Metaspace>(replacementOf(node, context), prependSchemeOf(node, context),
                                       context.boolean(node, "split", true));
  if (type == "Digits") return std::make_unique<Digits>(context.boolean(node, "individual_digits", false));
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    // Null children are skipped, so apply can call each step unchecked.
    for (const auto& child : context.array(node, "pretokenizers"))
      if (auto step = makePreTokenizer(child, context)) steps.push_back(std::move(step));
    return std::make_unique<Sequence>(std::move(steps));
  }
  context.unsupported("pre-tokenizer", type);
  return nullptr;
}

}  // namespace platform::tokenizers
