/*
 * Drives the process-wide text encoder object for one klein size and quantization. Loading picks a
 * checkpoint, from a given folder, from disk or by download, and has to come before rewriting or
 * encoding, which throw otherwise. Encoding optionally sends the prompt through the chat model
 * first, then extracts embeddings from the resulting text and returns both. Since the model
 * belongs to the shared object, loading or unloading here changes what other adapters in the
 * process see.
 */
#include "Flux2Core/Loading/KleinTextEncoder.h"

#include "Flux2Core/Loading/PromptExcerpt.h"

#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "FluxTextEncoders/Embeddings/KleinConfig.h"
#include "FluxTextEncoders/FluxTextEncoders.h"
#include "FluxTextEncoders/Loading/TextEncoderModelDownloader.h"
#include "Platform/Text/UnicodeScalars.h"

namespace flux2 {

using fluxtext::KleinVariant;
using fluxtext::Qwen3Variant;

namespace {

// The 4B size pairs with the 4B Qwen3 model; the other klein size, 9B, pairs with the 8B one. The
// same split holds in fourBit.
Qwen3Variant eightBit(KleinVariant v) {
  return v == KleinVariant::klein4B ? Qwen3Variant::qwen3_4B_8bit : Qwen3Variant::qwen3_8B_8bit;
}
Qwen3Variant fourBit(KleinVariant v) {
  return v == KleinVariant::klein4B ? Qwen3Variant::qwen3_4B_4bit : Qwen3Variant::qwen3_8B_4bit;
}

// The width of one embedding vector, used here for the information text alone; encoding doesn't
// check against it.
int64_t outputDimension(KleinVariant v) { return v == KleinVariant::klein4B ? 7680 : 12288; }

Flux2Error notLoaded() { return Flux2Error::modelNotLoaded("Klein text encoder not loaded"); }

}  // namespace

KleinTextEncoder::KleinTextEncoder(KleinVariant variant, MistralQuantization quantization)
    : variant(variant), quantization(quantization) {}

bool KleinTextEncoder::isLoaded() const { return fluxtext::FluxTextEncoders::shared().isKleinLoaded(); }

std::string KleinTextEncoder::variantDisplayName(KleinVariant variant) {
  return variant == KleinVariant::klein4B ? "Klein 4B" : "Klein 9B";
}

std::optional<Qwen3Variant> KleinTextEncoder::findDownloadedQwen3Variant(KleinVariant variant) {
  const Qwen3Variant preferred = eightBit(variant), sibling = fourBit(variant);
  // The 8-bit checkpoint wins when both are on disk, and the warning is logged just when the 4-bit
  // one stands in for it.
  if (fluxtext::TextEncoderModelDownloader::isQwen3ModelDownloaded(preferred)) return preferred;
  if (fluxtext::TextEncoderModelDownloader::isQwen3ModelDownloaded(sibling)) {
    Flux2Debug::warning("Qwen3 " + preferred.rawValue() +
                        " not available (missing, or relocated to a disk that isn't connected) — using " +
                        sibling.rawValue() + " instead");
    return sibling;
  }
  return std::nullopt;
}

void KleinTextEncoder::load(const std::optional<std::filesystem::path>& folder) {
  Flux2Debug::info("Loading Klein text encoder (" + variantDisplayName(variant) + ", " + quantization.displayName() +
                   ")...");
  auto& encoders = fluxtext::FluxTextEncoders::shared();
  if (folder) {
    encoders.loadKleinModel(variant, folder->string());
  } else {
    // A checkpoint on disk takes precedence over the requested quantization: with mlx4bit asked
    // for and the 8-bit files present, the 8-bit ones are loaded and nothing else is chosen.
    std::optional<Qwen3Variant> chosen = findDownloadedQwen3Variant(variant);
    if (chosen) {
      Flux2Debug::info("Found existing Qwen3 model: " + chosen->displayName());
    } else {
      // Qwen3 is chosen here from two precisions, so the four quantizations fold into them: bf16
      // and mlx8bit fetch the 8-bit checkpoint, the other two the 4-bit one.
      const bool wide = quantization == MistralQuantization::bf16 || quantization == MistralQuantization::mlx8bit;
      chosen = wide ? eightBit(variant) : fourBit(variant);
    }
    encoders.loadKleinModel(
        variant, chosen, std::nullopt,
        [](double fraction, const std::string& message) {
          // The cast truncates, so a fraction of 0.378 is logged as 37%.
          Flux2Debug::info("Download: " + std::to_string(static_cast<int>(fraction * 100)) + "% - " + message);
        },
        shouldAbort);
  }
  Flux2Debug::info("Klein text encoder loaded successfully");
}

std::string KleinTextEncoder::upsamplePrompt(const std::string& prompt) {
  if (!isLoaded()) throw notLoaded();
  Flux2Debug::info("Upsampling prompt: " + promptExcerpt(prompt, 50));
  const auto messages = fluxtext::KleinConfig::buildMessages(prompt, fluxtext::KleinConfig::Mode::upsamplingT2I);
  const auto result =
      fluxtext::FluxTextEncoders::shared().chatQwen3(messages, fluxtext::GenerateParameters::balanced());
  // White space around the generated reply is cut off, so it reaches neither the embeddings nor
  // the prompt reported back.
  const std::string enhanced = platform::text::trimmedWhiteSpace(result.text);
  Flux2Debug::info("Enhanced prompt: " + promptExcerpt(enhanced, 100));
  return enhanced;
}

KleinTextEncoder::Encoded KleinTextEncoder::encodeWithPrompt(const std::string& prompt, bool upsample) {
  if (!isLoaded()) throw notLoaded();
  // The text actually encoded is kept, because the caller gets it back as usedPrompt; without
  // upsampling it equals the input.
  const std::string used = upsample ? upsamplePrompt(prompt) : prompt;
  Flux2Debug::info("Encoding prompt: " + promptExcerpt(used, 50));
  tensor::Array embeddings = fluxtext::FluxTextEncoders::shared().extractKleinEmbeddings(used, maxSequenceLength);
  Flux2Debug::info("Embeddings shape: " + shapeText(embeddings));
  return {embeddings, used};
}

tensor::Array KleinTextEncoder::encode(const std::string& prompt, bool upsample) {
  return encodeWithPrompt(prompt, upsample).embeddings;
}

// Drops the model for the whole process, including for adapters that did not load it themselves.
void KleinTextEncoder::unload() {
  fluxtext::FluxTextEncoders::shared().unloadKleinModel();
  Flux2Debug::info("Klein text encoder unloaded");
}

int64_t KleinTextEncoder::estimatedMemoryGB() const {
  // Indexed by the numeric value of the quantization, so the entries must follow the enumerators'
  // order: bf16, mlx8bit, mlx6bit, mlx4bit. Klein 4B with mlx8bit reads k4[1], which is 5. A
  // reordered or added enumerator needs both tables changed.
  static const int64_t k4[] = {10, 5, 3, 3}, k9[] = {18, 10, 6, 6};
  const int q = static_cast<int>(static_cast<MistralQuantization::Value>(quantization));
  return variant == KleinVariant::klein4B ? k4[q] : k9[q];
}

std::string KleinTextEncoder::modelInfo() const {
  if (!isLoaded()) return "Model not loaded";
  // Variant, quantization and memory come from this adapter's own settings, not from a query of
  // the loaded model.
  return "Klein Text Encoder:\n  Variant: " + variantDisplayName(variant) +
         "\n  Quantization: " + quantization.displayName() + "\n  Memory: ~" + std::to_string(estimatedMemoryGB()) +
         "GB\n  Output dimension: " + std::to_string(outputDimension(variant));
}

}  // namespace flux2
