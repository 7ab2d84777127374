/*
 * Wraps a prompt in the klein chat form, tokenizes it and brings it to a fixed length. make does
 * the work in the order template, encode, cut, count, pad, and the result then yields the model's
 * two inputs. realCount is what separates prompt from padding, and attentionMask depends on it.
 */
#include "FluxTextEncoders/Embeddings/KleinPromptTokens.h"

#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "Tensor/Ops.h"

namespace fluxtext {

std::string KleinPromptTokens::templateText(const std::string& prompt) {
  std::string cleaned = prompt;
  const std::string marker = "[IMG]";
  // The search resumes at the same index because erase moves the following text there, so both
  // markers of "[IMG][IMG]" are removed.
  for (size_t at = cleaned.find(marker); at != std::string::npos; at = cleaned.find(marker, at)) {
    cleaned.erase(at, marker.size());
  }
  return "<|im_start|>user\n" + cleaned + "<|im_end|>\n" + "<|im_start|>assistant\n" + "<think>\n\n</think>\n\n";
}

KleinPromptTokens KleinPromptTokens::make(const platform::tokenizers::Tokenizer& tokenizer, const std::string& prompt,
                                          int64_t maxLength, const std::string& logPrefix, bool logSteps) {
  KleinPromptTokens out;
  // Only the leading ids are kept, so a huge prompt is tokenized no further than needed to know it
  // is cut: one id past maxLength says so.
  out.ids = tokenizer.encodeLeading(templateText(prompt), size_t(maxLength) + 1);
  if (!logPrefix.empty())
    FluxDebug::log(logPrefix + ": encoded " + std::to_string(out.ids.size()) + " tokens before padding");
  // With maxLength 512 a long prompt arrives as 513 ids and keeps the first 512; the end of the
  // template is what gets cut.
  if (int64_t(out.ids.size()) > maxLength) {
    out.ids.resize(size_t(maxLength));
    if (logSteps && !logPrefix.empty())
      FluxDebug::log(logPrefix + ": truncated to " + std::to_string(maxLength) + " tokens");
  }
  // Must be taken after the cut and before the padding, since the mask is built from it. For
  // example, 20 ids at maxLength 512 give realCount 20 and 492 pads.
  out.realCount = int64_t(out.ids.size());
  const int64_t pads = maxLength - out.realCount;
  out.ids.resize(size_t(maxLength), padTokenId);
  if (logSteps && !logPrefix.empty()) {
    FluxDebug::log(logPrefix + ": padded from " + std::to_string(out.realCount) + " to " +
                   std::to_string(out.ids.size()) + " tokens (pad count: " + std::to_string(pads) + ")");
  }
  return out;
}

tensor::Array KleinPromptTokens::inputIds() const {
  return tensor::Array::fromVector(ids, {1, int64_t(ids.size())}, tensor::int32);
}

// Compares each position with realCount: 3 real ids in a length of 5 give 1, 1, 1, 0, 0.
tensor::Array KleinPromptTokens::attentionMask() const {
  const int64_t length = int64_t(ids.size());
  const tensor::Array positions = tensor::arange(length, tensor::int32);
  const tensor::Array real = tensor::less(positions, tensor::Array::scalar(double(realCount), tensor::int32));
  return tensor::reshape(tensor::astype(real, tensor::int32), {1, length});
}

// Writes a shape such as [1, 512, 7680]; an empty shape gives [].
std::string shapeText(const tensor::Shape& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace fluxtext
