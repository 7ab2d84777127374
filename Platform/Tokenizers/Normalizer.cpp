/*
 * Builds text normalizers from a JSON node and applies them to UTF-8 strings in place.
 * makeNormalizer picks a class by the node's type and calls itself for the children of a Sequence,
 * whose steps then run in list order, each on the result of the one before. The Unicode form and
 * lowercase steps take a shortcut for pure ASCII text and otherwise go through ICU.
 */
#include "Platform/Tokenizers/Normalizer.h"

#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <vector>

#include "Platform/Tokenizers/Pattern.h"

namespace platform::tokenizers {

namespace {

bool isAscii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

class UnicodeForm : public Normalizer {
 public:
  explicit UnicodeForm(bool compatibility) {
    UErrorCode status = U_ZERO_ERROR;
    normalizer_ = compatibility ? icu::Normalizer2::getNFKCInstance(status) : icu::Normalizer2::getNFCInstance(status);
    // With a null normalizer_, normalize leaves the text as it is.
    if (U_FAILURE(status)) normalizer_ = nullptr;
  }
  void normalize(std::string& text) const override {
    if (!normalizer_ || isAscii(text)) return;  // ASCII is already in every form
    std::string out;
    // The size is only a starting capacity; out grows if the normalized text is longer.
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    normalizer_->normalizeUTF8(0, text, sink, nullptr, status);
    // If ICU reports an error, the text stays unnormalized.
    if (U_SUCCESS(status)) text = std::move(out);
  }

 private:
  // ICU owns this shared instance, so it must not be deleted here.
  const icu::Normalizer2* normalizer_ = nullptr;
};

class Lowercase : public Normalizer {
 public:
  void normalize(std::string& text) const override {
    if (isAscii(text)) {
      for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return;
    }
    auto unicode = icu::UnicodeString::fromUTF8(text);
    // The root locale keeps the result the same on every machine; a Turkish locale would turn "I"
    // into a dotless i.
    unicode.toLower(icu::Locale::getRoot());
    // toUTF8String appends, so the old text has to go first.
    text.clear();
    unicode.toUTF8String(text);
  }
};

class Prepend : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(std::string& text) const override {
    // Empty text stays empty, so the prefix alone never reaches the model.
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class Replace : public Normalizer {
 public:
  Replace(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(std::string& text) const override { text = pattern_.replaceAll(text, content_); }

 private:
  Pattern pattern_;
  std::string content_;
};

class Sequence : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  void normalize(std::string& text) const override {
    for (const auto& step : steps_) step->normalize(text);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

std::unique_ptr<Normalizer> makeNormalizer(const nlohmann::json& node, const ComponentContext& context) {
  if (node.is_null()) return nullptr;
  const std::string type = context.typeOf(node, "normalizer");
  if (type == "NFC") return std::make_unique<UnicodeForm>(false);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(true);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "Prepend") return std::make_unique<Prepend>(context.string(node, "prepend", ""));
  if (type == "Replace")
    return std::make_unique<Replace>(patternOf(node, context), context.string(node, "content", ""));
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> steps;
    // A child that yields null is left out, so normalize can call every step unchecked.
    for (const auto& child : context.array(node, "normalizers"))
      if (auto step = makeNormalizer(child, context)) steps.push_back(std::move(step));
    return std::make_unique<Sequence>(std::move(steps));
  }
  context.unsupported("normalizer", type);
  return nullptr;
}

}  // namespace platform::tokenizers
