#pragma once
// What a checkpoint of the speech networks holds: every parameter under its public tensor name, in
// the layout the weight loader reads (convolutions [out, in, kernel], transposed convolutions [in,
// out, kernel], scale vectors flat, codebooks as summed entries with their usage counts). Writers
// of checkpoints and checks of downloaded ones take the names and shapes from here.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Qwen3TTS/CodePredictor.h"
#include "Qwen3TTS/SpeakerEncoder.h"
#include "Qwen3TTS/SpeechTokenizerDecoder.h"
#include "Qwen3TTS/SpeechTokenizerEncoder.h"
#include "Qwen3TTS/Talker.h"

namespace qwen3tts {

struct CheckpointLayout {
  using Tensors = std::map<std::string, tensor::Array>;
  // Float layers only: the packed form of quantized layers is the quantizer's.
  static Tensors talker(const TalkerModel& talker, const CodePredictorModel& predictor);
  static Tensors speakerEncoder(const SpeakerEncoder& encoder);
  static Tensors decoder(const SpeechTokenizerDecoder& decoder);
  static Tensors encoder(const SpeechTokenizerEncoder& encoder);

  // The shape and element type of each tensor a checkpoint holds, by its name there.
  struct Held {
    tensor::Shape shape;
    tensor::Dtype dtype;
  };
  using Contents = std::map<std::string, Held>;
  // Another shape a loader takes for `name` besides the expected one.
  using AlsoFits =
      std::function<bool(const std::string& name, const tensor::Shape& held, const tensor::Shape& expected)>;

  // What keeps `held` from filling `expected`, in the checkpoint's names and axis order: "missing
  // <name>" (unless `withMissing` is false), "<name> is [..], expected [..]", "<name> is not a
  // floating-point tensor" (where the expected one is). A codebook's table ("._codebook.embed")
  // stands for its summed entries and usage counts. The names compared go into `used` when given.
  static std::vector<std::string> problems(const Tensors& expected, const Contents& held,
                                           std::set<std::string>* used = nullptr, const AlsoFits& alsoFits = {},
                                           bool withMissing = true);
  // "the <what> does not match its configuration: " and the first eight problems ("; and N more");
  // none when there are none.
  static std::optional<std::string> misfit(const std::vector<std::string>& problems, const std::string& what);
};

}  // namespace qwen3tts
