/*
 * Builds a decoder from a JSON node and implements the decoders it can choose. Each decoder takes
 * the whole token list and returns a new list, which may have fewer entries: some rewrite token by
 * token, others merge tokens. A sequence feeds each step's output to the next, so the configured
 * order decides what a later step sees as a token. Settings are checked while building, and the
 * decode loops rely on those checks.
 */
#include "Platform/Tokenizers/Decoder.h"

#include "Platform/Tokenizers/ByteLevel.h"
#include "Platform/Tokenizers/Pattern.h"
#include "Platform/Tokenizers/Utf8.h"

namespace platform::tokenizers {

namespace {

// Maps the byte-level alphabet back to bytes; a token with a character outside it (an added token
// such as a CJK word) keeps its own bytes.
class ByteLevelDecoder : public Decoder {
 public:
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    std::string bytes;
    for (const auto& token : tokens) {
      // The length before this token lets a half-mapped token be undone when a later character
      // turns out to lie outside the alphabet.
      const size_t mark = bytes.size();
      bool inAlphabet = true;
      for (size_t i = 0; i < token.size();) {
        const int b = ByteLevel::byteOf(characterAt(token, i));
        if (b < 0) {
          inAlphabet = false;
          break;
        }
        bytes += static_cast<char>(b);
        i += characterLength(token, i);
      }
      if (!inAlphabet) {
        bytes.resize(mark);
        bytes += token;
      }
    }
    // Repair waits until all tokens are joined, since the bytes of one character may be spread
    // over several tokens and would look broken on their own. The result is a single piece.
    return {repairedUtf8(bytes)};
  }
};

// "<0xAB>" tokens become bytes; a run of them that is not UTF-8 gives one U+FFFD per byte.
class ByteFallbackDecoder : public Decoder {
 public:
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    std::vector<std::string> out;
    std::string pending;
    size_t pendingCount = 0;
    // Ends the current run of byte tokens. The run counts as UTF-8 if repairedUtf8 leaves it
    // unchanged: <0xE2> <0x96> <0x81> becomes one three-byte piece, while <0xE2> <0x96> alone
    // becomes two U+FFFD pieces.
    const auto flush = [&] {
      if (pendingCount == 0) return;
      if (repairedUtf8(pending) == pending) {
        out.push_back(pending);
      } else {
        for (size_t i = 0; i < pendingCount; ++i) out.emplace_back("\xEF\xBF\xBD");
      }
      pending.clear();
      pendingCount = 0;
    };
    for (auto& token : tokens) {
      int value = -1;
      if (token.size() == 6 && token.compare(0, 3, "<0x") == 0 && token[5] == '>') {
        char* end = nullptr;
        const std::string hex = token.substr(3, 2);
        const long parsed = std::strtol(hex.c_str(), &end, 16);
        // Both characters must have been consumed by strtol; otherwise value stays -1 and the
        // token passes through as ordinary text.
        if (end == hex.c_str() + 2) value = static_cast<int>(parsed);
      }
      if (value >= 0) {
        pending += static_cast<char>(value);
        ++pendingCount;
      } else {
        // The pending bytes must go out before this token to keep the text in order.
        flush();
        out.push_back(std::move(token));
      }
    }
    // A run that reaches the end of the list has no following token to flush it.
    flush();
    return out;
  }
};

// Turns each replacement mark into a space, except in the first token when stripFirst_ is set,
// where marks are dropped. With "▁" as the mark, "▁Hello" "▁world" becomes "Hello" " world".
class MetaspaceDecoder : public Decoder {
 public:
  MetaspaceDecoder(std::string replacement, bool stripFirst)
      : replacement_(std::move(replacement)), stripFirst_(stripFirst) {}
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      std::string out;
      const std::string& token = tokens[i];
      for (size_t at = 0; at < token.size();) {
        if (token.compare(at, replacement_.size(), replacement_) == 0) {
          if (!(i == 0 && stripFirst_)) out += ' ';
          at += replacement_.size();
        } else {
          out += token[at++];
        }
      }
      tokens[i] = std::move(out);
    }
    return tokens;
  }

 private:
  std::string replacement_;
  bool stripFirst_;
};

// Joins all tokens into one piece, even for an empty list, so steps after it in a sequence treat
// the whole text as token 0.
class FuseDecoder : public Decoder {
 public:
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    std::string joined;
    for (const auto& token : tokens) joined += token;
    return {joined};
  }
};

// Removes up to `start` leading and `stop` trailing copies of one character from every token.
class StripDecoder : public Decoder {
 public:
  StripDecoder(std::string content, size_t start, size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    for (auto& token : tokens) {
      size_t begin = 0, end = token.size();
      for (size_t n = 0; n < start_ && token.compare(begin, content_.size(), content_) == 0 && begin < end; ++n)
        begin += content_.size();
      // The test against begin keeps the trailing pass from cutting into what the leading pass
      // removed. With a space as content, start 2 and stop 1, three spaces, "a" and a space give
      // begin 2 and end 4, leaving " a".
      for (size_t n = 0; n < stop_ && end >= begin + content_.size() &&
                         token.compare(end - content_.size(), content_.size(), content_) == 0;
           ++n)
        end -= content_.size();
      token = token.substr(begin, end - begin);
    }
    return tokens;
  }

 private:
  std::string content_;
  size_t start_, stop_;
};

// Applies the pattern within each token separately, so a match cannot span two tokens unless an
// earlier step has joined them.
class ReplaceDecoder : public Decoder {
 public:
  ReplaceDecoder(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    for (auto& token : tokens) token = pattern_.replaceAll(token, content_);
    return tokens;
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// Owns its steps and runs them in list order. No entry may be null, since decode calls through
// each one unchecked.
class SequenceDecoder : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> steps) : steps_(std::move(steps)) {}
  std::vector<std::string> decode(std::vector<std::string> tokens) const override {
    for (const auto& step : steps_) tokens = step->decode(std::move(tokens));
    return tokens;
  }

 private:
  std::vector<std::unique_ptr<Decoder>> steps_;
};

// Reads an optional count, 0 when absent or null. The parser stores non-negative integers as
// unsigned, so -1 and 1.5 are both refused.
size_t count(const nlohmann::json& node, const char* key, const ComponentContext& context) {
  if (!node.contains(key) || node[key].is_null()) return 0;
  if (!node[key].is_number_unsigned()) context.invalid(std::string("\"") + key + "\" is not a count");
  return node[key].get<size_t>();
}

}  // namespace

std::unique_ptr<Decoder> makeDecoder(const nlohmann::json& node, const ComponentContext& context) {
  if (node.is_null()) return nullptr;
  const std::string type = context.typeOf(node, "decoder");
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Metaspace") {
    const std::string replacement = context.string(node, "replacement", "\xE2\x96\x81");
    bool stripFirst = context.boolean(node, "add_prefix_space", true);
    // A string prepend_scheme overrides add_prefix_space: "never" keeps the first token's spaces
    // even if add_prefix_space is true, and any other string strips them.
    if (node.contains("prepend_scheme") && node["prepend_scheme"].is_string())
      stripFirst = node["prepend_scheme"].get<std::string>() != "never";
    // An empty replacement would match at every position without advancing, and the decode loop
    // would never end.
    if (replacement.empty()) context.invalid("the Metaspace replacement is empty");
    return std::make_unique<MetaspaceDecoder>(replacement, stripFirst);
  }
  if (type == "Strip") {
    const std::string content = context.string(node, "content", " ");
    if (content.empty()) context.invalid("the Strip content is empty");
    return std::make_unique<StripDecoder>(content, count(node, "start", context), count(node, "stop", context));
  }
  if (type == "Replace")
    return std::make_unique<ReplaceDecoder>(patternOf(node, context), context.string(node, "content", ""));
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Decoder>> steps;
    // Children that yield null are left out, which keeps the sequence free of null steps; the
    // others keep their order.
    for (const auto& child : context.array(node, "decoders"))
      if (auto step = makeDecoder(child, context)) steps.push_back(std::move(step));
    return std::make_unique<SequenceDecoder>(std::move(steps));
  }
  // Throws in strict mode, so the null below is returned only in lenient mode.
  context.unsupported("decoder", type);
  return nullptr;
}

}  // namespace platform::tokenizers
