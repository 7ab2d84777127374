/*
 * Parses tokenizer JSON from parser events, so that a large vocabulary and merge list go into flat
 * vectors without a tree node for each entry. Reader switches between two states: outside a
 * capture it passes events to the tree builder, inside one it stores entries itself and tracks
 * nesting by depth. Broken JSON throws from parse(), while an entry of the wrong shape is only
 * recorded in malformedEntry, for the code that uses the lists to report.
 */
#include "Platform/Tokenizers/TokenizerJson.h"

#include "Platform/Files/InputFile.h"
#include "Platform/Tokenizers/TokenizerError.h"

namespace platform::tokenizers {

namespace {

using Json = nlohmann::json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

// Forwards every event to the tree builder except those inside model.vocab (an object) and
// model.merges (a list), which it collects itself.
class Reader {
 public:
  // `true` makes the builder throw on a parse error, which parse() relies on. The builder writes
  // straight into out.root, so `out` must outlive the reader.
  explicit Reader(TokenizerJson& out) : out_(out), dom_(out.root, true) {}

  bool null() { return capture() ? entry("null") : (flushKey(), dom_.null()); }
  bool boolean(bool v) { return capture() ? entry(v ? "true" : "false") : (flushKey(), dom_.boolean(v)); }
  bool number_integer(int64_t v) {
    if (mode_ == Mode::vocab && depth_ == 1) {
      // Moving the key out is fine because key() assigns vocabKey_ afresh before the next value at
      // this depth.
      out_.vocab->emplace_back(std::move(vocabKey_), v);
      return true;
    }
    return capture() ? entry(std::to_string(v)) : (flushKey(), dom_.number_integer(v));
  }
  bool number_unsigned(uint64_t v) {
    if (mode_ == Mode::vocab && depth_ == 1) {
      // The parser reports non-negative integers here and negative ones to number_integer. An id
      // that does not fit, such as 9223372036854775808, is stored as -1 instead of being wrapped
      // by the cast.
      out_.vocab->emplace_back(std::move(vocabKey_), v > INT64_MAX ? -1 : static_cast<int64_t>(v));
      return true;
    }
    return capture() ? entry(std::to_string(v)) : (flushKey(), dom_.number_unsigned(v));
  }
  bool number_float(double v, const std::string& s) {
    // Only the integer events store ids, so a vocabulary value of 1.0 counts as malformed; `s`
    // keeps the number as the file spells it.
    return capture() ? entry(s) : (flushKey(), dom_.number_float(v, s));
  }
  bool binary(Json::binary_t& v) { return capture() ? entry("binary") : (flushKey(), dom_.binary(v)); }
  bool string(std::string& v) {
    if (mode_ == Mode::merges) {
      if (depth_ == 1) {
        const size_t space = v.find(' ');
        // Splits at the first space, and both sides must be non-empty: "h ello" gives ("h",
        // "ello"), "a b c" gives ("a", "b c"), while " x" and "x " are noted as malformed.
        if (space == std::string::npos || space == 0 || space + 1 >= v.size()) return entry(v);
        out_.merges->emplace_back(v.substr(0, space), v.substr(space + 1));
        return true;
      }
      if (depth_ == 2) {
        // A merge may also be a list of its own, ["h", "ello"]; its parts gather here until
        // end_array checks that there are two.
        pair_.push_back(std::move(v));
        return true;
      }
      return entry(v);
    }
    return capture() ? entry(v) : (flushKey(), dom_.string(v));
  }
  bool start_object(std::size_t n) {
    if (capture()) {
      ++depth_;
      return mode_ == Mode::vocab && depth_ == 1 ? true : entry("{...}");
    }
    if (pendingKey_ == "vocab") {
      pendingKey_.clear();
      mode_ = Mode::vocab;
      depth_ = 1;
      out_.vocab.emplace();
      out_.vocab->reserve(1 << 17);
      return true;
    }
    flushKey();
    path_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(std::string& k) {
    if (mode_ == Mode::vocab && depth_ == 1) {
      vocabKey_ = std::move(k);
      return true;
    }
    if (capture()) return entry(k);
    // path_ mirrors the open containers: for a key directly inside the model object it is
    // ["model", k], so a "vocab" nested elsewhere is not captured.
    path_.back() = k;
    // Inside the model object the two big members are held back until their value shows its type.
    if (path_.size() == 2 && path_[0] == "model" && (k == "vocab" || k == "merges")) {
      pendingKey_ = k;
      return true;
    }
    return dom_.key(k);
  }
  bool end_object() {
    if (capture()) {
      if (mode_ == Mode::vocab && depth_ == 1) return finishCapture("vocab");
      --depth_;
      return true;
    }
    path_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (capture()) {
      ++depth_;
      if (mode_ == Mode::merges && depth_ == 2) {
        pair_.clear();
        return true;
      }
      return entry("[...]");
    }
    if (pendingKey_ == "merges") {
      pendingKey_.clear();
      mode_ = Mode::merges;
      depth_ = 1;
      out_.merges.emplace();
      out_.merges->reserve(1 << 17);
      return true;
    }
    flushKey();
    path_.emplace_back("[]");
    return dom_.start_array(n);
  }
  bool end_array() {
    if (capture()) {
      if (mode_ == Mode::merges && depth_ == 1) return finishCapture("merges");
      if (mode_ == Mode::merges && depth_ == 2) {
        // The count is checked only at the closing bracket, so ["a", "b", "c"] is noted as "a
        // merge of 3 parts" and adds nothing to the list.
        if (pair_.size() == 2)
          out_.merges->emplace_back(std::move(pair_[0]), std::move(pair_[1]));
        else
          entry("a merge of " + std::to_string(pair_.size()) + " parts");
      }
      --depth_;
      return true;
    }
    path_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  enum class Mode { none, vocab, merges };

  bool capture() const { return mode_ != Mode::none; }

  // A value of the wrong shape inside a captured list: noted, and the reading goes on.
  bool entry(const std::string& what) {
    // The first problem is kept. Returning true matters: false would make sax_parse stop without
    // an exception, and parse() does not look at its result.
    if (!out_.malformedEntry) out_.malformedEntry = what;
    return true;
  }

  // The held-back key turned out to hold something other than the expected object or list.
  void flushKey() {
    if (pendingKey_.empty()) return;
    std::string k = std::move(pendingKey_);
    // A moved-from string has no guaranteed content, and a key left here would be sent to the
    // builder again before the next value.
    pendingKey_.clear();
    dom_.key(k);
  }

  // The captured member stays in the tree as null.
  bool finishCapture(std::string k) {
    mode_ = Mode::none;
    depth_ = 0;
    // The key was withheld when it was read, so it is sent now, just ahead of its null. Its
    // presence lets later code still find the member with contains().
    return dom_.key(k) && dom_.null();
  }

  TokenizerJson& out_;
  DomBuilder dom_;
  std::vector<std::string> path_;  // the current key of each open object ("[]" for a list)
  std::string pendingKey_;
  Mode mode_ = Mode::none;
  // Open containers counted from the captured one, which is 1; 0 outside a capture.
  int depth_ = 0;
  std::string vocabKey_;
  std::vector<std::string> pair_;
};

}  // namespace

TokenizerJson TokenizerJson::parse(const std::string& content, const std::string& name) {
  TokenizerJson out;
  Reader reader(out);
  try {
    Json::sax_parse(content, &reader);
  } catch (const Json::exception& error) {
    throw TokenizerError(TokenizerErrorKind::malformedJson, name + ": " + error.what());
  }
  return out;
}

TokenizerJson TokenizerJson::read(const std::filesystem::path& path) {
  const auto content = files::InputFile::tryReadText(path.string());
  if (!content) throw TokenizerError(TokenizerErrorKind::missingFile, path.string() + ": cannot be read");
  return parse(*content, path.string());
}

}  // namespace platform::tokenizers
