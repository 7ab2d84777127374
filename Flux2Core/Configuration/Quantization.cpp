/*
 * Maps each quantization choice to its fixed facts and turns a pair of choices into JSON, text and
 * a memory estimate. Two constant tables hold the facts, and the accessors read them with the enum
 * value as the index. Parsing goes the other way: fromRawValue walks allCases and compares raw
 * texts, and fromJson turns a miss into a DecodingError. The raw text is therefore the stored
 * form, and toJson writes what fromJson reads back.
 */
#include "Flux2Core/Configuration/Quantization.h"

#include <algorithm>

#include "FluxTextEncoders/Utils/JsonDecoding.h"

namespace flux2 {

namespace {

struct MistralFacts {
  const char* raw;
  const char* display;
  int64_t memory;
};
// Rows must stand in the order of MistralQuantization::Value, because value_ is the index. A new
// case needs a row here and an entry in allCases, or fromRawValue will not find it.
const MistralFacts kMistral[] = {
    {"bf16", "Full Precision (bf16)", 48},
    {"8bit", "8-bit", 25},
    {"6bit", "6-bit", 19},
    {"4bit", "4-bit", 14},
};

struct TransformerFacts {
  const char* raw;
  const char* display;
  int64_t bits;
  int64_t groupSize;
  TransformerQuantization::Mode mode;
  int64_t memory;
};
using Mode = TransformerQuantization::Mode;
// Indexed by value_ like kMistral, so the order is that of TransformerQuantization::Value. The
// bf16, qint8 and int4 rows share Mode::affine, so the mode alone does not tell them apart; the
// bits do.
const TransformerFacts kTransformer[] = {
    {"bf16", "Full Precision (bf16)", 16, 64, Mode::affine, 64}, {"qint8", "8-bit (qint8)", 8, 64, Mode::affine, 32},
    {"int4", "4-bit (int4)", 4, 64, Mode::affine, 16},           {"mxfp8", "8-bit FP (mxfp8)", 8, 32, Mode::mxfp8, 32},
    {"mxfp4", "4-bit FP (mxfp4)", 4, 32, Mode::mxfp4, 16},       {"nvfp4", "4-bit FP (nvfp4)", 4, 16, Mode::nvfp4, 16},
};

}  // namespace

const std::array<MistralQuantization, 4>& MistralQuantization::allCases() {
  static const std::array<MistralQuantization, 4> all = {bf16, mlx8bit, mlx6bit, mlx4bit};
  return all;
}
// The comparison is exact: "8bit" gives mlx8bit, while "8-bit" or an empty text gives nullopt.
std::optional<MistralQuantization> MistralQuantization::fromRawValue(const std::string& raw) {
  for (auto q : allCases())
    if (raw == kMistral[q].raw) return q;
  return std::nullopt;
}
std::string MistralQuantization::rawValue() const { return kMistral[value_].raw; }
std::string MistralQuantization::displayName() const { return kMistral[value_].display; }
int64_t MistralQuantization::estimatedMemoryGB() const { return kMistral[value_].memory; }

const std::array<TransformerQuantization, 6>& TransformerQuantization::allCases() {
  static const std::array<TransformerQuantization, 6> all = {bf16, qint8, int4, mxfp8, mxfp4, nvfp4};
  return all;
}
std::optional<TransformerQuantization> TransformerQuantization::fromRawValue(const std::string& raw) {
  for (auto q : allCases())
    if (raw == kTransformer[q].raw) return q;
  return std::nullopt;
}
std::string TransformerQuantization::rawValue() const { return kTransformer[value_].raw; }
std::string TransformerQuantization::displayName() const { return kTransformer[value_].display; }
int64_t TransformerQuantization::bits() const { return kTransformer[value_].bits; }
int64_t TransformerQuantization::groupSize() const { return kTransformer[value_].groupSize; }
TransformerQuantization::Mode TransformerQuantization::mode() const { return kTransformer[value_].mode; }
int64_t TransformerQuantization::estimatedMemoryGB() const { return kTransformer[value_].memory; }

// Takes the larger of the two models, not their sum, then adds a fixed 8. For 8bit with qint8 that
// is max(25, 32) + 8 = 40.
int64_t Flux2QuantizationConfig::estimatedTotalMemoryGB() const {
  return std::max(textEncoder.estimatedMemoryGB(), transformer.estimatedMemoryGB()) + 8;
}

Flux2QuantizationConfig Flux2QuantizationConfig::fromJson(const nlohmann::json& value) {
  namespace json = fluxtext::json;
  using fluxtext::DecodingError;
  const auto& o = json::requireObject(value);
  auto text = json::requireString(o, "textEncoder");
  auto textQ = MistralQuantization::fromRawValue(text);
  // Thrown before "transformer" is looked at, so when both values are unknown the error names
  // textEncoder.
  if (!textQ) throw DecodingError::invalidValue("textEncoder", "Unknown text encoder quantization: " + text);
  auto transformer = json::requireString(o, "transformer");
  auto transformerQ = TransformerQuantization::fromRawValue(transformer);
  if (!transformerQ)
    throw DecodingError::invalidValue("transformer", "Unknown transformer quantization: " + transformer);
  return {*textQ, *transformerQ};
}

nlohmann::json Flux2QuantizationConfig::toJson() const {
  return {{"textEncoder", textEncoder.rawValue()}, {"transformer", transformer.rawValue()}};
}

std::string Flux2QuantizationConfig::description() const {
  return "Flux2QuantizationConfig(text: " + textEncoder.rawValue() + ", transformer: " + transformer.rawValue() +
         ", ~" + std::to_string(estimatedTotalMemoryGB()) + "GB)";
}

}  // namespace flux2
