/*
 * Converts codec codes of shape [batch, quantizer, frame] into a waveform, and holds the
 * quantizers' encoding direction as well. Codes become summed codebook vectors, which pass through
 * a causal convolution, a transformer, two upsampling stages and a chain of decoder blocks that
 * halve the width as they go. Decoding to host samples goes through the chunked path, which runs
 * the network on overlapping pieces, compiled if that was set up and directly otherwise.
 */
#include "Qwen3TTS/SpeechTokenizerDecoder.h"

#include "Tensor/Ops.h"

namespace qwen3tts {

using tensor::Array;

VectorQuantizerCodebook::VectorQuantizerCodebook(int64_t codebookSize, int64_t codebookDim) {
  registerChild("embedding", embedding = std::make_shared<tensor::nn::Embedding>(codebookSize, codebookDim));
}

Array VectorQuantizerCodebook::decode(const Array& codes) const { return (*embedding)(codes); }

// Finds the nearest codebook row by expanding the squared distance into |x|^2 - 2x·e + |e|^2,
// which takes one matrix product instead of a difference for every pair.
Array VectorQuantizerCodebook::encode(const Array& x) const {
  const Array E = embedding->weight;
  const Array d = tensor::sum(tensor::square(x), -1, true) - 2.0f * tensor::matmul(x, tensor::transpose(E)) +
                  tensor::transpose(tensor::sum(tensor::square(E), -1, true));
  return tensor::argmin(d, -1);
}

ResidualVectorQuantizer::ResidualVectorQuantizer(int64_t n, int64_t codebookSize, int64_t codebookDim,
                                                 int64_t outputDim)
    : numQuantizers(n) {
  for (int64_t i = 0; i < n; ++i)
    quantizers.push_back(std::make_shared<VectorQuantizerCodebook>(codebookSize, codebookDim));
  registerChildList("quantizers", quantizers);
  // Kernel size 1 and no bias make this a plain matrix, which encode relies on.
  registerChild("outputProj",
                outputProj = std::make_shared<tensor::nn::Conv1d>(codebookDim, outputDim, 1, 1, 0, 1, 1, false));
}

Array ResidualVectorQuantizer::decode(const Array& codes) const {
  Array sum;
  // The looked-up vectors of all quantizers are added first and projected once; the sum starts out
  // null, so the first vector sets its shape.
  for (int64_t i = 0; i < numQuantizers; ++i) {
    const Array e = quantizers[size_t(i)]->decode(tensor::take(codes, i, 1));
    sum = sum.isNull() ? e : sum + e;
  }
  return (*outputProj)(sum);
}

Array ResidualVectorQuantizer::encode(const Array& x) const {
  // Goes back to codebook space with the transpose of the output projection. This inverts it
  // exactly only if the projection's columns are orthonormal.
  Array r = tensor::matmul(x, tensor::squeeze(outputProj->weight, 1));
  std::vector<Array> indices;
  for (const auto& q : quantizers) {
    const Array idx = q->encode(r);
    // Each quantizer encodes what the ones before it left over, so their order is part of the
    // code's meaning.
    r = r - q->decode(idx);
    indices.push_back(tensor::expandDims(idx, 1));
  }
  return tensor::concatenate(indices, 1);
}

// The first quantizer has its own codebook size and projection; the other numQuantizers - 1 share
// a second stack.
SplitResidualVectorQuantizer::SplitResidualVectorQuantizer(const SpeechTokenizerDecoderConfig& c) {
  registerChild("rvqFirst", rvqFirst = std::make_shared<ResidualVectorQuantizer>(1, c.semanticCodebookSize,
                                                                                 c.codebookDim, c.quantizerDim));
  registerChild("rvqRest", rvqRest = std::make_shared<ResidualVectorQuantizer>(
                               c.numQuantizers - 1, c.acousticCodebookSize, c.codebookDim, c.quantizerDim));
}

Array SplitResidualVectorQuantizer::decode(const Array& codes) const {
  return rvqFirst->decode(tensor::sliceAxis(codes, 1, 0, 1)) +
         rvqRest->decode(tensor::sliceAxis(codes, 1, 1, codes.shape(1)));
}

Array SplitResidualVectorQuantizer::encode(const Array& x) const {
  const Array c1 = rvqFirst->encode(x);
  // The second stack encodes what remains after the first one's projected output, matching the sum
  // taken in decode.
  const Array rest = x - rvqFirst->decode(c1);
  return tensor::concatenate({c1, rvqRest->encode(rest)}, 1);
}

SpeechTokenizerDecoder::SpeechTokenizerDecoder(const SpeechTokenizerDecoderConfig& c) : config(c) {
  registerChild("splitRVQ", splitRVQ = std::make_shared<SplitResidualVectorQuantizer>(c));
  registerChild("preConv", preConv = std::make_shared<CausalConv1d>(c.quantizerDim, c.latentDim, 3));
  registerChild("transformer", transformer = std::make_shared<DecoderTransformer>(c));
  // Exactly two ratios are used; at() throws if there are fewer.
  const int r1 = int(c.upsamplingRatios.at(0)), r2 = int(c.upsamplingRatios.at(1));
  registerChild("preUpsample1",
                preUpsample1 = std::make_shared<CausalTransposeConv1d>(c.latentDim, c.latentDim, r1, r1));
  registerChild("preConvNeXt1", preConvNeXt1 = std::make_shared<ConvNeXtBlock>(c.latentDim, 4, 7));
  registerChild("preUpsample2",
                preUpsample2 = std::make_shared<CausalTransposeConv1d>(c.latentDim, c.latentDim, r2, r2));
  registerChild("preConvNeXt2", preConvNeXt2 = std::make_shared<ConvNeXtBlock>(c.latentDim, 4, 7));
  registerChild("inputConv", inputConv = std::make_shared<CausalConv1d>(c.latentDim, c.decoderDim, 7));
  std::vector<int64_t> widths{c.decoderDim};
  // Each rate halves the width: 1536 with four rates gives 768, 384, 192 and 96, and the last
  // value sizes the final layers.
  for (size_t i = 0; i < c.upsampleRates.size(); ++i) widths.push_back(widths.back() / 2);
  for (size_t i = 0; i < c.upsampleRates.size(); ++i)
    decoderBlocks.push_back(std::make_shared<DecoderBlock>(widths[i], widths[i + 1], int(c.upsampleRates[i])));
  registerChildList("decoderBlocks", decoderBlocks);
  registerChild("finalSnake", finalSnake = std::make_shared<SnakeBeta>(widths.back()));
  registerChild("finalConv", finalConv = std::make_shared<CausalConv1d>(widths.back(), 1, 7));
}

Array SpeechTokenizerDecoder::operator()(const Array& codes) const {
  Array x = splitRVQ->decode(codes);
  x = (*preConv)(x);
  x = (*transformer)(x);
  x = (*preConvNeXt1)((*preUpsample1)(x));
  x = (*preConvNeXt2)((*preUpsample2)(x));
  x = (*inputConv)(x);
  for (const auto& block : decoderBlocks) x = (*block)(x);
  x = (*finalConv)((*finalSnake)(x));
  // Keeps samples within the range -1 to 1.
  return tensor::clip(x, Array(-1.0f), Array(1.0f));
}

Array SpeechTokenizerDecoder::executeDecoder(const Array& codes) const {
  if (compiledDecoder) return compiledDecoder({codes})[0];
  return (*this)(codes);
}

// The compiled function captures this object by pointer, so it must not outlive it. It calls the
// plain forward pass, because executeDecoder would lead back into the compiled function.
void SpeechTokenizerDecoder::setupCompilation() {
  compiledDecoder =
      tensor::compile([this](const std::vector<Array>& in) { return std::vector<Array>{(*this)(in[0])}; });
}

void SpeechTokenizerDecoder::warmUp() {
  if (!compiledDecoder) return;
  // 35 frames is a full chunk in decode, 25 new plus 10 of context, so the warm-up runs the shape
  // that long inputs use.
  compiledDecoder({tensor::zeros({1, 16, 35}, tensor::int32)})[0].eval();
}

// Decodes in steps of chunkSize, giving each piece up to leftContext earlier frames and discarding
// their samples. With 60 frames, 25 and 10, the pieces are [0, 25), [15, 50) and [40, 60), and the
// last two drop 10 frames each. chunkSize must be positive, or the loop would not advance.
Array SpeechTokenizerDecoder::chunkedDecode(const Array& codes, int64_t chunkSize, int64_t leftContext) const {
  const int64_t T = codes.shape(2);
  if (chunkSize + leftContext >= T) return executeDecoder(codes);
  std::vector<Array> pieces;
  int64_t start = 0;
  while (true) {
    const int64_t end = start + chunkSize;
    const int64_t contextStart = std::max<int64_t>(0, start - leftContext), chunkEnd = std::min(T, end);
    const Array y = executeDecoder(tensor::sliceAxis(codes, 2, contextStart, chunkEnd));
    const int64_t drop = (start - contextStart) * kSamplesPerFrame;
    if (drop < y.shape(1)) {
      Array kept = tensor::sliceAxis(y, 1, drop, y.shape(1));
      // Evaluating each piece at once keeps the pending computation from growing with the length
      // of the input.
      kept.eval();
      pieces.push_back(kept);
    }
    if (end >= T) break;
    start = chunkEnd;
  }
  return tensor::concatenate(pieces, 1);
}

// Expects a batch of one, since squeezing flattens the output into a single run of samples.
std::vector<float> SpeechTokenizerDecoder::decode(const Array& codes) const {
  return tensor::squeeze(chunkedDecode(codes, 25, 10)).toVector<float>();
}

// Items are decoded one after another, so their frame counts may differ and the results keep the
// input order.
std::vector<std::vector<float>> SpeechTokenizerDecoder::decodeBatch(const std::vector<Array>& codesList) const {
  std::vector<std::vector<float>> out;
  for (const auto& codes : codesList) out.push_back(decode(codes));
  return out;
}

}  // namespace qwen3tts
