/*
 * Turns the sizes of three networks into one shared configuration and writes them, with weights
 * and vocabulary, as a model folder. configFor derives a configuration whose sizes agree with the
 * networks, while writeParakeetBundle accepts one from any source and so compares it with all
 * three before touching the disk. A mismatch throws std::invalid_argument and a failed text write
 * std::runtime_error.
 */
#include "ParakeetASR/ParakeetBundle.h"

#include <fstream>
#include <stdexcept>

#include "AudioCommon/CoreML/MLModel.h"
#include "ParakeetASR/Networks/ParakeetNetworks.h"

namespace fs = std::filesystem;

namespace parakeet {
namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument("Parakeet bundle: " + what);
}

// Binary mode keeps "\n" as one byte on every platform. A failed open also sets the stream's fail
// state, so the one test after the write reports it too.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// Starts from a copy of frontEnd, so settings not overwritten here carry through. Vocabulary size
// and duration count come from the joint network alone; disagreement with the decoder or with
// durationBins surfaces only in writeParakeetBundle.
ParakeetConfig configFor(const EncoderSizes& e, const DecoderSizes& d, const JointSizes& j,
                         const std::vector<int64_t>& durationBins, const ParakeetConfig& frontEnd) {
  ParakeetConfig c = frontEnd;
  c.numMelBins = e.melBins;
  c.encoderHidden = e.dModel;
  c.encoderLayers = e.layers;
  c.subsamplingFactor = e.subsamplingFactor;
  c.decoderHidden = d.hidden;
  c.decoderLayers = d.layers;
  c.vocabSize = j.vocabSize;
  // Token ids run from 0 to vocabSize - 1, so with 1000 pieces the last is 999 and the blank is
  // 1000.
  c.blankTokenId = j.vocabSize;
  c.numDurationBins = j.durations;
  c.durationBins = durationBins;
  return c;
}

// Takes the contents by value so that the weights can be moved into the writers; a caller that
// needs them afterwards must pass a copy.
void writeParakeetBundle(const fs::path& folder, ParakeetBundleContents b, const tensor::io::WriteProgress& progress) {
  const ParakeetConfig& c = b.config;
  check(c.numMelBins == b.encoder.melBins, "numMelBins differs from the encoder's mel bins");
  check(c.encoderHidden == b.encoder.dModel && b.joint.encoderHidden == b.encoder.dModel,
        "encoder width differs between config, encoder and joint");
  check(c.decoderHidden == b.decoder.hidden && b.joint.decoderHidden == b.decoder.hidden,
        "prediction width differs between config, decoder and joint");
  check(c.decoderLayers == b.decoder.layers, "decoderLayers differs from the decoder's layers");
  check(c.vocabSize == b.decoder.vocabSize && c.vocabSize == b.joint.vocabSize, "vocabulary size differs");
  check(c.blankTokenId == c.vocabSize, "the blank must be the id after the vocabulary");
  // Both the declared count and the list must match: bins {0, 1, 2, 3, 4} need numDurationBins and
  // the joint's durations to be 5.
  check(c.numDurationBins == b.joint.durations && static_cast<int64_t>(c.durationBins.size()) == c.numDurationBins,
        "duration bins differ from the joint's duration outputs");
  check(c.subsamplingFactor == b.encoder.subsamplingFactor, "subsamplingFactor differs from the encoder's");

  // Nothing is rolled back from here on: an exception leaves the models already written in the
  // folder.
  fs::create_directories(folder);
  nlohmann::json encoder = b.encoder.toJson(), decoder = b.decoder.toJson(), joint = b.joint.toJson();
  encoder["kind"] = kEncoderKind;
  decoder["kind"] = kPredictionKind;
  joint["kind"] = kJointKind;
  audio::ml::writeModelFolder(folder / "encoder.mlmodelc", encoder, encoderDescription(b.encoder),
                              std::move(b.encoderWeights), progress);
  audio::ml::writeModelFolder(folder / "decoder.mlmodelc", decoder, predictionDescription(b.decoder),
                              std::move(b.decoderWeights), progress);
  audio::ml::writeModelFolder(folder / "joint.mlmodelc", joint, jointDescription(b.joint), std::move(b.jointWeights),
                              progress);
  // The ordered object keeps the vocabulary's iteration order; a plain json object would sort the
  // keys as text, putting "10" before "2".
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  for (const auto& [id, piece] : b.vocabulary) vocab[std::to_string(id)] = piece;
  writeText(folder / "vocab.json", vocab.dump(1) + "\n");
  writeText(folder / "config.json", c.toJson().dump(2) + "\n");
}

}  // namespace parakeet
