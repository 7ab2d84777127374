/*
 * Makes a small Parakeet checkpoint out of random weights and turns it into a model folder that
 * tests can load. One TinySizes drives the named tensors, the YAML configuration and the tokenizer
 * pieces, and these have to agree with each other because the converter is given all of them. The
 * checkpoint is packed into a .nemo archive, run through the converter and written out as a
 * bundle, so a test that loads the folder depends on the conversion too.
 */
#include "tests/ParakeetASR/TinyParakeet.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/Transforms.h"
#include "tools/Checkpoints/TarArchive.h"
#include "tools/Checkpoints/TorchCheckpoint.h"
#include "tools/ParakeetConvert/Conversion/NemoParakeet.h"

namespace fs = std::filesystem;

namespace testparakeet {
namespace {

// Protocol-buffer variable-length integer: seven bits per byte, lowest first, with the high bit
// set on each byte but the last. 300 becomes 0xAC 0x02, and 0 becomes a single zero byte.
std::string varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}

// A piece's position is its token id. Every third letter piece carries the word mark U+2581, so
// decoded text has both word starts and continuations. From i = 26 a second letter is added, which
// keeps pieces distinct: i = 0 gives the mark and "a", i = 26 gives "ab".
std::vector<std::string> tinyPieces(int64_t vocab) {
  std::vector<std::string> pieces{"<unk>", "<|nospeech|>"};
  const char* letters = "abcdefghijklmnopqrstuvwxyz";
  for (int64_t i = 0; static_cast<int64_t>(pieces.size()) < vocab; ++i)
    pieces.push_back((i % 3 == 0 ? "\xE2\x96\x81" : "") + std::string(1, letters[i % 26]) +
                     (i >= 26 ? std::string(1, letters[(i / 26) % 26]) : ""));
  // The language tags overwrite the last three pieces instead of being appended, so the count
  // stays equal to vocab. Small vocabularies keep their letters.
  if (vocab > 30) {
    pieces[static_cast<size_t>(vocab - 3)] = "<|en|>";
    pieces[static_cast<size_t>(vocab - 2)] = "<|de|>";
    pieces[static_cast<size_t>(vocab - 1)] = "<|fr|>";
  }
  return pieces;
}

}  // namespace

// Searches by exact name and throws when the name is absent. The reference points into stateDict,
// so it is valid only while that list is left unchanged.
const tensor::Array& PublicCheckpoint::tensor(const std::string& name) const {
  for (const auto& [k, v] : stateDict)
    if (k == name) return v;
  throw std::out_of_range("no checkpoint tensor " + name);
}

// Encodes a SentencePiece model by hand as protocol-buffer bytes. Each piece is a record with its
// text in field 1, its score in field 2 and its type in field 3. A piece must not be empty, as its
// first character is read to choose the type.
std::string sentencePieceModel(const std::vector<std::string>& pieces) {
  std::string model;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string record = "\x0a" + varint(pieces[i].size()) + pieces[i];
    // Scores fall by one per piece, 0, -1, -2, so no two pieces tie.
    const float score = -static_cast<float>(i);
    record.push_back('\x15');
    // The four bytes are copied as they lie in memory, which matches the wire format on a
    // little-endian host.
    record.append(reinterpret_cast<const char*>(&score), 4);
    // 2 is unknown, 3 is control and 1 is a normal piece. "<unk>" has to be tested first, because
    // it also begins with '<' and would otherwise count as a control piece.
    const int type = pieces[i] == "<unk>" ? 2 : pieces[i].front() == '<' ? 3 : 1;
    record += "\x18" + varint(static_cast<uint64_t>(type));
    // The length goes before the record, so the record has to be complete by this point.
    model += "\x0a" + varint(record.size()) + record;
  }
  model += "\x12\x02\x08\x01";  // trainer settings: skipped by readers of the pieces
  return model;
}

// The names and shapes follow a PyTorch state dict. dModel should be a multiple of heads, since
// the width per head dk is an integer division.
PublicCheckpoint publicCheckpoint(const TinySizes& s) {
  PublicCheckpoint c;
  const int64_t d = s.dModel, ch = s.subsamplingChannels, ff = s.ffExpansion * d, dk = d / s.heads;
  // Each convolution of stride 2, kernel 3 and padding 1 turns n bins into (n - 1) / 2 + 1. This
  // line applies two of them and the next the third: 80 bins become 40, 20 and then 10.
  const int64_t bins = ((s.melBins - 1) / 2 + 1 - 1) / 2 + 1;
  const int64_t freq = (bins - 1) / 2 + 1;
  tensor::random::KeyScope scope(s.seed);
  // Adds one tensor of normal noise with the given spread and centre. With a non-zero offset the
  // absolute value is taken, so normalisation weights and running variances, which are centred on
  // 1, cannot be negative.
  const auto add = [&](const std::string& name, const tensor::Shape& shape, float scale = 0.3f, float offset = 0.0f) {
    tensor::Array a = tensor::contiguous(tensor::random::normal(shape) * scale + offset);
    if (offset != 0.0f) a = tensor::abs(a);
    a.eval();
    c.stateDict.emplace_back(name, a);
  };
  add("preprocessor.featurizer.fb", {1, s.melBins, 257});
  add("preprocessor.featurizer.window", {400});
  add("encoder.pre_encode.conv.0.weight", {ch, 1, 3, 3});
  add("encoder.pre_encode.conv.0.bias", {ch}, 0.1f);
  // Numbers 2 and 5 are depthwise convolutions, with one input channel per filter, and 3 and 6 the
  // pointwise ones that mix channels. Positions 1 and 4 have no tensors.
  for (int i : {2, 5}) {
    add("encoder.pre_encode.conv." + std::to_string(i) + ".weight", {ch, 1, 3, 3});
    add("encoder.pre_encode.conv." + std::to_string(i) + ".bias", {ch}, 0.1f);
    add("encoder.pre_encode.conv." + std::to_string(i + 1) + ".weight", {ch, ch, 1, 1});
    add("encoder.pre_encode.conv." + std::to_string(i + 1) + ".bias", {ch}, 0.1f);
  }
  add("encoder.pre_encode.out.weight", {d, ch * freq}, 0.1f);
  add("encoder.pre_encode.out.bias", {d}, 0.1f);
  for (int64_t l = 0; l < s.layers; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".";
    const auto norm = [&](const std::string& n) {
      add(p + n + ".weight", {d}, 0.1f, 1.0f);
      add(p + n + ".bias", {d}, 0.1f);
    };
    const auto linear = [&](const std::string& n, int64_t out, int64_t in, bool bias = true) {
      // Dividing by the square root of the input width keeps outputs about as large as inputs
      // whatever the sizes: 16 inputs give a spread of 0.25.
      add(p + n + ".weight", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
      if (bias) add(p + n + ".bias", {out}, 0.1f);
    };
    norm("norm_feed_forward1");
    linear("feed_forward1.linear1", ff, d);
    linear("feed_forward1.linear2", d, ff);
    norm("norm_self_att");
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"})
      linear(std::string("self_attn.") + n, d, d);
    linear("self_attn.linear_pos", d, d, false);
    add(p + "self_attn.pos_bias_u", {s.heads, dk}, 0.2f);
    add(p + "self_attn.pos_bias_v", {s.heads, dk}, 0.2f);
    norm("norm_conv");
    // Twice the width comes out here but the second pointwise convolution takes d, because the
    // gate between them halves the channels.
    add(p + "conv.pointwise_conv1.weight", {2 * d, d, 1}, 0.2f);
    add(p + "conv.pointwise_conv1.bias", {2 * d}, 0.1f);
    add(p + "conv.depthwise_conv.weight", {d, 1, s.convKernel}, 0.3f);
    add(p + "conv.depthwise_conv.bias", {d}, 0.1f);
    add(p + "conv.batch_norm.weight", {d}, 0.1f, 1.0f);
    add(p + "conv.batch_norm.bias", {d}, 0.1f);
    add(p + "conv.batch_norm.running_mean", {d}, 0.1f);
    add(p + "conv.batch_norm.running_var", {d}, 0.2f, 1.0f);
    // An integer scalar, so it bypasses add, which makes float noise. PyTorch stores this counter
    // with each batch norm, and the converter has to cope with its presence.
    c.stateDict.emplace_back(p + "conv.batch_norm.num_batches_tracked", tensor::zeros({}, tensor::int64));
    add(p + "conv.pointwise_conv2.weight", {d, d, 1}, 0.2f);
    add(p + "conv.pointwise_conv2.bias", {d}, 0.1f);
    norm("norm_feed_forward2");
    linear("feed_forward2.linear1", ff, d);
    linear("feed_forward2.linear2", d, ff);
    norm("norm_out");
  }
  const int64_t h = s.predHidden;
  // One row more than the vocabulary, for the blank token.
  add("decoder.prediction.embed.weight", {s.vocab + 1, h}, 0.5f);
  for (int64_t k = 0; k < s.predLayers; ++k) {
    const std::string l = "_l" + std::to_string(k);
    // PyTorch stacks the weights of the four LSTM gates in one matrix, hence 4 * h rows, and keeps
    // separate input and hidden biases.
    add("decoder.prediction.dec_rnn.lstm.weight_ih" + l, {4 * h, h}, 0.3f);
    add("decoder.prediction.dec_rnn.lstm.weight_hh" + l, {4 * h, h}, 0.3f);
    add("decoder.prediction.dec_rnn.lstm.bias_ih" + l, {4 * h}, 0.1f);
    add("decoder.prediction.dec_rnn.lstm.bias_hh" + l, {4 * h}, 0.1f);
  }
  add("joint.enc.weight", {s.jointHidden, d}, 0.3f);
  add("joint.enc.bias", {s.jointHidden}, 0.1f);
  add("joint.pred.weight", {s.jointHidden, h}, 0.3f);
  add("joint.pred.bias", {s.jointHidden}, 0.1f);
  // The outputs are the vocabulary, one blank and five duration classes. The 5 has to match
  // num_extra_outputs and the five tdt_durations in the YAML below.
  add("joint.joint_net.2.weight", {s.vocab + 1 + 5, s.jointHidden}, 0.5f);
  add("joint.joint_net.2.bias", {s.vocab + 1 + 5}, 0.1f);

  const auto n = [](int64_t v) { return std::to_string(v); };
  // The ${...} references are left in on purpose of the format: a reader must resolve them, and
  // model_defaults comes after the place that uses it. vocab_size and num_classes leave out the
  // blank. The tokenizer's file name must match the entry that writeNemo puts in the archive.
  c.yaml =
      "sample_rate: 16000\n"
      "preprocessor:\n  sample_rate: 16000\n  window_size: 0.025\n  window_stride: 0.01\n  features: " +
      n(s.melBins) +
      "\n  n_fft: 512\n  normalize: per_feature\n"
      "encoder:\n  feat_in: ${preprocessor.features}\n  n_layers: " +
      n(s.layers) + "\n  d_model: " + n(d) + "\n  n_heads: " + n(s.heads) +
      "\n  subsampling: dw_striding\n  subsampling_factor: 8\n  subsampling_conv_channels: " + n(ch) +
      "\n  ff_expansion_factor: " + n(s.ffExpansion) +
      "\n  self_attention_model: rel_pos\n  xscaling: true\n  conv_kernel_size: " + n(s.convKernel) +
      "\n  conv_norm_type: batch_norm\n"
      "decoder:\n  vocab_size: " +
      n(s.vocab) +
      "\n  prednet:\n    pred_hidden: ${model_defaults.pred_hidden}\n    pred_rnn_layers: " + n(s.predLayers) +
      "\njoint:\n  num_classes: " + n(s.vocab) +
      "\n  num_extra_outputs: 5\n  jointnet:\n    joint_hidden: " + n(s.jointHidden) +
      "\n    activation: relu\nmodel_defaults:\n  pred_hidden: " + n(h) +
      "\n  tdt_durations: [0, 1, 2, 3, 4]\ntokenizer:\n  model_path: nemo:5f1e_tokenizer.model\n";
  c.pieces = tinyPieces(s.vocab);
  c.tokenizerModel = sentencePieceModel(c.pieces);
  return c;
}

// The weights go through a temporary file next to the target, because the writer takes a path
// while the archive needs the bytes in memory.
void writeNemo(const fs::path& file, const PublicCheckpoint& c) {
  const fs::path weights = fs::path(file.string() + ".ckpt");
  checkpoints::saveTorchStateDict(weights.string(), c.stateDict);
  std::string bytes;
  {
    // The inner scope closes the stream before the file is removed.
    std::ifstream in(weights, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::remove(weights);
  // One piece per line in id order, so the zero-based line number is the token id.
  std::string vocabText;
  for (const auto& p : c.pieces) vocabText += p + "\n";
  checkpoints::writeTar(file, {{"./model_config.yaml", c.yaml},
                               {"./model_weights.ckpt", bytes},
                               {"./5f1e_tokenizer.model", c.tokenizerModel},
                               {"./5f1e_vocab.txt", vocabText}});
}

void writeConvertedModel(const fs::path& folder, const TinySizes& sizes) {
  // The archive and the converter's scratch path sit beside the target folder and take their names
  // from it, so different targets do not collide. The archive is removed only after the bundle has
  // been written.
  const fs::path nemo = fs::path(folder.string() + ".nemo");
  writeNemo(nemo, publicCheckpoint(sizes));
  auto conversion = parakeet::convert::convertNemo(nemo, fs::path(folder.string() + ".scratch"));
  parakeet::writeParakeetBundle(folder, conversion.contents);
  fs::remove(nemo);
}

}  // namespace testparakeet
