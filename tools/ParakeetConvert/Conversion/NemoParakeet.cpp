/*
 * Unpacks a .nemo archive, derives the network sizes from its YAML, renames and reorders its
 * tensors for the runtime and writes the result as a model folder. Control nests: convertNemoFile
 * sets up the folders, convertNemo unpacks and reads the archive's members, and convertParakeet
 * converts those parts. There Config answers questions about the YAML, the rules() table places
 * each tensor, and verify compares the renamed weights with networks built from the sizes just
 * read. The weights travel in three maps inside the bundle contents; takeForWriting empties them
 * when writing starts, so whatever needs them has to come before.
 */
#include "tools/ParakeetConvert/Conversion/NemoParakeet.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "ParakeetASR/Networks/FastConformerEncoder.h"
#include "ParakeetASR/Networks/JointNetwork.h"
#include "ParakeetASR/Networks/PredictionNetwork.h"
#include "Platform/Files/AtomicFolder.h"
#include "Platform/Files/InputFile.h"
#include "Tensor/IO.h"
#include "Tensor/NN/ConvWeights.h"
#include "Tensor/Ops.h"
#include "tools/Checkpoints/ConversionStages.h"
#include "tools/Checkpoints/ConverterInput.h"
#include "tools/Checkpoints/NetworkFit.h"
#include "tools/Checkpoints/TarArchive.h"
#include "tools/Checkpoints/TorchCheckpoint.h"

namespace fs = std::filesystem;

namespace parakeet::convert {
namespace {

// ---- the YAML configuration, with ${a.b} references resolved against the document root

class Config {
 public:
  explicit Config(const std::string& text) {
    try {
      // Parsed once; the lookups below then treat a document that is not a map, such as an empty
      // one, as having no keys.
      root_ = YAML::Load(text);
    } catch (const YAML::Exception& e) {
      throw ConversionError(std::string("model_config.yaml is not valid YAML: ") + e.what());
    }
  }
  // The node at a dotted path, following references; an undefined node when absent.
  YAML::Node at(const std::string& path, int depth = 0) const {
    // Assigning one yaml-cpp node to another rebinds the node it refers to, not just the handle.
    // Walking down with n = n[part] on root_ itself would therefore alter the document for later
    // lookups, so the walk is done on a clone.
    YAML::Node n = YAML::Clone(root_);
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '.')) {
      // A missing key and a step into something that is not a map end alike. References are
      // resolved at the end of the path and not on the way: with a: "${c}", the path a.b is
      // undefined even when c.b exists.
      if (!n.IsMap() || !n[part]) return YAML::Node(YAML::NodeType::Undefined);
      n = n[part];
    }
    // "${a.b}": checked by hand, as std::regex would take a stack frame per character of a long one.
    if (n.IsScalar() && depth < 8) {
      // Up to eight references are followed in a row, so a cycle such as a: "${a}" ends and hands
      // back its own text, which integer() then refuses.
      const std::string& s = n.Scalar();
      // The first closing brace must be the last character, so "${a}/${b}" stays plain text. For
      // "${encoder.d_model}", 18 characters, the substring starts at 2 and takes 15:
      // encoder.d_model.
      if (s.size() > 3 && s.compare(0, 2, "${") == 0 && s.find('}') == s.size() - 1)
        return at(s.substr(2, s.size() - 3), depth + 1);
    }
    return n;
  }
  // An explicit null counts as absent, and so does a reference to a missing path; the overloads
  // with a fallback then use it.
  bool has(const std::string& path) const { return at(path).IsDefined() && !at(path).IsNull(); }
  // The form for settings without a default: absence is an error that names the path, not a guess.
  int64_t integer(const std::string& path) const {
    YAML::Node n = at(path);
    if (!n.IsDefined() || n.IsNull()) throw ConversionError("model_config.yaml has no " + path);
    try {
      return n.as<int64_t>();
    } catch (const YAML::Exception&) {
      throw ConversionError("model_config.yaml: " + path + " is not an integer");
    }
  }
  // The fallback covers absence, not bad values: a key that is present but no integer still
  // throws. In nested calls the inner lookup runs first, so a malformed inner key is refused even
  // when the outer key is there.
  int64_t integer(const std::string& path, int64_t fallback) const { return has(path) ? integer(path) : fallback; }
  double number(const std::string& path, double fallback) const {
    if (!has(path)) return fallback;
    try {
      return at(path).as<double>();
    } catch (const YAML::Exception&) {
      throw ConversionError("model_config.yaml: " + path + " is not a number");
    }
  }
  std::string text(const std::string& path, const std::string& fallback) const {
    return has(path) ? at(path).as<std::string>() : fallback;
  }
  bool flag(const std::string& path, bool fallback) const { return has(path) ? at(path).as<bool>() : fallback; }
  // Absent, null and non-list values all give an empty vector, which lets convertParakeet try one
  // path after another by testing empty().
  std::vector<int64_t> integers(const std::string& path) const {
    YAML::Node n = at(path);
    std::vector<int64_t> out;
    if (!n.IsSequence()) return out;
    for (const auto& v : n) out.push_back(v.as<int64_t>());
    return out;
  }

 private:
  YAML::Node root_;
};

// ---- the key renames

enum class Target { encoder, decoder, joint, ignored };
// How the checkpoint's axes relate to the runtime's: asIs keeps them, the other two move the input
// channels to the end.
enum class Layout { asIs, conv1d, conv2d };
// One line of the rename table. The name is a std::regex_replace format, so $1 stands for the
// first group; decoder.prediction.dec_rnn.lstm.weight_ih_l0 becomes lstm.weight_ih_l0. For ignored
// tensors the name and layout are not used.
struct Rule {
  std::regex pattern;
  Target target;
  std::string name;  // replacement ($1 …)
  Layout layout;
};

// The first matching rule wins, so order matters. The num_batches_tracked rule and the two
// convolution rules must precede the general encoder rule, which would match those keys too and
// keep them unpermuted. A convolution's bias is meant to fall through to it:
// encoder.layers.0.conv.pointwise_conv1.bias is copied as it is. The table is static, so the
// patterns are compiled once.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {std::regex(R"(^preprocessor\.featurizer\.(fb|window)$)"), Target::ignored, "", Layout::asIs},
      {std::regex(R"(\.num_batches_tracked$)"), Target::ignored, "", Layout::asIs},
      {std::regex(R"(^encoder\.(pre_encode\.conv\.\d+\.weight)$)"), Target::encoder, "$1", Layout::conv2d},
      {std::regex(R"(^encoder\.(layers\.\d+\.conv\.(pointwise_conv1|pointwise_conv2|depthwise_conv)\.weight)$)"),
       Target::encoder, "$1", Layout::conv1d},
      {std::regex(R"(^encoder\.(pre_encode\..+|layers\.\d+\..+)$)"), Target::encoder, "$1", Layout::asIs},
      {std::regex(R"(^decoder\.prediction\.embed\.weight$)"), Target::decoder, "embed.weight", Layout::asIs},
      {std::regex(R"(^decoder\.prediction\.dec_rnn\.lstm\.((weight|bias)_(ih|hh)_l\d+)$)"), Target::decoder, "lstm.$1",
       Layout::asIs},
      {std::regex(R"(^joint\.((enc|pred)\.(weight|bias))$)"), Target::joint, "$1", Layout::asIs},
      {std::regex(R"(^joint\.(joint_net\.2\.(weight|bias))$)"), Target::joint, "$1", Layout::asIs},
  };
  return table;
}

// The axis order a layout takes the checkpoint's tensor to; empty: kept as it is.
std::vector<int> orderOf(const tensor::Array& a, Layout layout, const std::string& key) {
  switch (layout) {
    case Layout::asIs:
      return {};
    case Layout::conv1d:  // [out, in, k] -> [out, k, in]
      // The rank is checked before the axes are chosen, so a tensor of another shape is refused
      // under its checkpoint key.
      if (a.ndim() != 3) throw ConversionError(key + " is not a 1-d convolution weight");
      return tensor::nn::channelsLastAxes(3);
    case Layout::conv2d:  // [out, in, kh, kw] -> [out, kh, kw, in]
      if (a.ndim() != 4) throw ConversionError(key + " is not a 2-d convolution weight");
      return tensor::nn::channelsLastAxes(4);
  }
  return {};
}

// Turns the reason misfit returns into an exception; no reason means the weights fit. The origins
// tie each runtime name to its checkpoint key and axis order.
void verify(tensor::nn::Module& module, const tensor::nn::Parameters& weights, const std::string& network,
            const tensor::nn::WeightOrigins& origins) {
  if (const auto why = checkpoints::misfit(module, weights, network, origins)) throw ConversionError(*why);
}

// The path in this message lies in the scratch folder when convertNemo calls it; inArchive
// rewrites it on the way out.
std::string readFile(const fs::path& path) {
  const auto contents = platform::files::InputFile::tryReadText(path);
  if (!contents) throw ConversionError("cannot read " + path.string());
  return *contents;
}

// The length test comes first because the subtraction is unsigned and would wrap for a string
// shorter than the tail.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A path that is no .nemo file is refused with what the converter reads, before anything is
// written beside the output.
void requireNemoFile(const fs::path& nemo) {
  if (const auto problem =
          checkpoints::inputProblem(nemo, checkpoints::InputKind::file, audio::SpeechFamily::parakeet,
                                    "parakeet-convert reads the .nemo file of a Parakeet-TDT checkpoint"))
    throw ConversionError(*problem);
}

// What a file handed in place of a .nemo file is, as far as its first bytes tell, and the .nemo
// the converter reads instead: one beside it, or the file the release names.
std::string notANemoFile(const fs::path& file) {
  std::string text = file.string() + " is not a .nemo file (a tar archive)";
  std::ifstream in(file, std::ios::binary);
  // Nine bytes are enough for both guesses: a safetensors file opens with an eight-byte header
  // length followed by JSON, so its brace is at index 8, and a zip archive shows its signature in
  // the first four. A shorter or unreadable file leaves gcount low and gets no hint.
  unsigned char head[9] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  if (in.gcount() == sizeof head && head[8] == '{')
    text += ": it holds safetensors weights";
  else if (in.gcount() >= 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4)
    text += ": it is a zip archive, as a PyTorch checkpoint is";
  std::string example = "parakeet-tdt-0.6b-v2.nemo, which the model's repository on the hub holds";
  std::error_code ec;
  // A bare file name has an empty parent path, which stands for the current folder. Listing errors
  // go to ec and end the search, keeping the default example, so they cannot replace the message
  // being built. Directory order is unspecified, so with several .nemo files any one may be named.
  for (fs::directory_iterator it(file.parent_path().empty() ? "." : file.parent_path(), ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().extension() == ".nemo" && it->is_regular_file(ec)) {
      example = it->path().string();
      break;
    }
  return text + "; parakeet-convert reads the .nemo file of a Parakeet-TDT checkpoint, such as " + example;
}

// What the bundle writer takes, out of the conversion's contents, which keep all but the weights:
// the writer lets go of each tensor once it is written, which it cannot while they are held here.
ParakeetBundleContents takeForWriting(ParakeetBundleContents& contents) {
  // The copy has to be made before the maps are cleared. Sizes, vocabulary and configuration stay
  // behind in contents, where summary() reads them.
  ParakeetBundleContents taken = contents;
  for (tensor::nn::Parameters* weights : {&contents.encoderWeights, &contents.decoderWeights, &contents.jointWeights})
    weights->clear();
  return taken;
}

// Serves as the total for the write progress, so it has to be taken while the maps are full: after
// takeForWriting it would be 0.
int64_t bytesOf(const ParakeetBundleContents& contents) {
  int64_t bytes = 0;
  for (const tensor::nn::Parameters* weights :
       {&contents.encoderWeights, &contents.decoderWeights, &contents.jointWeights})
    for (const auto& [name, a] : *weights) bytes += static_cast<int64_t>(a.nbytes());
  return bytes;
}

}  // namespace

// Works in three steps: settings and sizes from the YAML, then the tensors one by one through the
// rename table, then a check of each network. An unsupported configuration is thus refused before
// any tensor is looked at.
Conversion convertParakeet(const std::string& yamlText, const std::map<std::string, tensor::Array>& stateDict,
                           const audio::SentencePieceModel& tokenizer) {
  const Config cfg(yamlText);
  Conversion out;
  ParakeetBundleContents& b = out.contents;

  // For this and the next two settings an absent key means the supported value; just a key that
  // names something else is refused.
  const std::string subsampling = cfg.text("encoder.subsampling", "dw_striding");
  if (subsampling != "dw_striding")
    throw ConversionError("encoder subsampling '" + subsampling + "' is not supported (only dw_striding)");
  const std::string attention = cfg.text("encoder.self_attention_model", "rel_pos");
  if (attention != "rel_pos")
    throw ConversionError("encoder self-attention '" + attention + "' is not supported (only rel_pos)");
  const std::string norm = cfg.text("encoder.conv_norm_type", "batch_norm");
  if (norm != "batch_norm") throw ConversionError("encoder conv_norm_type '" + norm + "' is not supported");

  b.encoder.melBins = cfg.integer("encoder.feat_in", cfg.integer("preprocessor.features", 128));
  // Width, layer count and head count have no fallback, so a configuration without them is
  // refused. The width must be read before the subsampling channels, which default to it.
  b.encoder.dModel = cfg.integer("encoder.d_model");
  b.encoder.layers = cfg.integer("encoder.n_layers");
  b.encoder.heads = cfg.integer("encoder.n_heads");
  b.encoder.ffExpansion = cfg.integer("encoder.ff_expansion_factor", 4);
  b.encoder.convKernel = cfg.integer("encoder.conv_kernel_size", 31);
  b.encoder.subsamplingFactor = cfg.integer("encoder.subsampling_factor", 4);
  b.encoder.subsamplingChannels = cfg.integer("encoder.subsampling_conv_channels", b.encoder.dModel);
  b.encoder.xscaling = cfg.flag("encoder.xscaling", true);
  b.encoder.useBias = cfg.flag("encoder.use_bias", true);
  // Fixed here, not read from the YAML.
  b.encoder.maxFrames = 3000;
  try {
    // The round trip through JSON puts the sizes before fromJson, whose invalid_argument becomes a
    // ConversionError here, before a network is built from them.
    b.encoder = EncoderSizes::fromJson(b.encoder.toJson());
  } catch (const std::invalid_argument& e) {
    throw ConversionError(std::string("encoder configuration: ") + e.what());
  }

  // If the YAML gives no vocabulary size at all, the tokenizer's own count is used, and the
  // comparison with the tokenizer further down then holds by itself.
  const int64_t vocab = cfg.integer("decoder.vocab_size", cfg.integer("joint.num_classes", tokenizer.count()));
  b.decoder = {vocab, cfg.integer("decoder.prednet.pred_hidden"), cfg.integer("decoder.prednet.pred_rnn_layers", 1)};
  // Three places may hold the list and the first non-empty one wins. Its length sizes the joint
  // network: [0, 1, 2, 3, 4] gives 5 durations, and joint.num_extra_outputs, when present, must
  // then be 5 as well.
  std::vector<int64_t> durations = cfg.integers("model_defaults.tdt_durations");
  if (durations.empty()) durations = cfg.integers("loss.tdt_kwargs.durations");
  if (durations.empty()) durations = cfg.integers("decoding.durations");
  if (durations.empty()) throw ConversionError("model_config.yaml names no TDT durations (not a TDT model?)");
  b.joint = {b.encoder.dModel,
             b.decoder.hidden,
             cfg.integer("joint.jointnet.joint_hidden"),
             vocab,
             static_cast<int64_t>(durations.size()),
             cfg.text("joint.jointnet.activation", "relu")};
  if (b.joint.activation != "relu" && b.joint.activation != "tanh" && b.joint.activation != "sigmoid")
    throw ConversionError("joint activation '" + b.joint.activation + "' is not supported");
  if (cfg.has("joint.num_extra_outputs") && cfg.integer("joint.num_extra_outputs") != b.joint.durations)
    throw ConversionError("joint.num_extra_outputs differs from the number of TDT durations");

  ParakeetConfig frontEnd;
  const int64_t rate = cfg.integer("preprocessor.sample_rate", cfg.integer("sample_rate", 16000));
  frontEnd.sampleRate = rate;
  // Seconds become samples: at 16000 Hz the defaults give 0.025 * 16000 = 400 for the window and
  // 0.01 * 16000 = 160 for the hop. Rounding matters, as a product a hair below a whole number
  // would lose a sample if truncated.
  frontEnd.winLength = std::lround(cfg.number("preprocessor.window_size", 0.025) * static_cast<double>(rate));
  frontEnd.hopLength = std::lround(cfg.number("preprocessor.window_stride", 0.01) * static_cast<double>(rate));
  frontEnd.nFFT = cfg.integer("preprocessor.n_fft", 512);
  frontEnd.preEmphasis = static_cast<float>(cfg.number("preprocessor.preemph", 0.97));
  b.config = configFor(b.encoder, b.decoder, b.joint, durations, frontEnd);

  // Token ids index the tokenizer's pieces, so the counts must agree; the vocabulary then runs
  // from id 0 to vocab - 1.
  if (tokenizer.count() != vocab)
    throw ConversionError("the tokenizer has " + std::to_string(tokenizer.count()) + " pieces, the model " +
                          std::to_string(vocab) + " tokens");
  for (int64_t id = 0; id < tokenizer.count(); ++id)
    b.vocabulary[id] = tokenizer.pieces()[static_cast<size_t>(id)].text;

  // Kept beside the weights, per network, for verify: runtime name to checkpoint key and the axis
  // order applied.
  std::map<Target, tensor::nn::WeightOrigins> origins;
  for (const auto& [key, array] : stateDict) {
    const Rule* rule = nullptr;
    for (const auto& r : rules())
      if (std::regex_search(key, r.pattern)) {
        rule = &r;
        break;
      }
    // An unknown tensor stops the conversion instead of being dropped, so a checkpoint with extra
    // parts is not converted into a model that lacks them.
    if (!rule) throw ConversionError("checkpoint tensor " + key + " has no place in the runtime's networks");
    if (rule->target == Target::ignored) {
      out.ignored.push_back(key);
      continue;
    }
    // Every kept pattern is anchored, so the replacement is the whole runtime name.
    const std::string name = std::regex_replace(key, rule->pattern, rule->name);
    // Ignored tensors have left the loop by now, so the last branch stands for the joint network
    // alone.
    tensor::nn::Parameters& dst = rule->target == Target::encoder   ? b.encoderWeights
                                  : rule->target == Target::decoder ? b.decoderWeights
                                                                    : b.jointWeights;
    // For example, encoder.layers.0.conv.depthwise_conv.weight of shape [1024, 1, 9] is stored as
    // layers.0.conv.depthwise_conv.weight with shape [1024, 9, 1].
    std::vector<int> order = orderOf(array, rule->layout, key);
    dst[name] = order.empty() ? array : tensor::nn::channelsLastFromPyTorch(array);
    // Moves the order away, so the test for an empty order has to stay above.
    origins[rule->target][name] = {key, std::move(order)};
    ++out.converted;
  }

  // The three networks are built from the sizes just read to check the weights against them, and
  // are dropped on return; the result carries the maps, not the networks.
  FastConformerEncoder encoder(b.encoder);
  verify(encoder, b.encoderWeights, "encoder", origins[Target::encoder]);
  PredictionNetwork prediction(b.decoder);
  verify(prediction, b.decoderWeights, "prediction network", origins[Target::decoder]);
  JointNetwork joint(b.joint);
  verify(joint, b.jointWeights, "joint network", origins[Target::joint]);
  return out;
}

namespace {

// The readers name the files they read. Those are members of the archive: a message names them
// inside the .nemo file, not in the scratch folder where it was unpacked, which is gone by the time
// it is read.
ConversionError inArchive(const std::exception& e, const fs::path& nemo, const fs::path& scratch) {
  // With scratch /m/x and archive /in/a.nemo, "cannot read /m/x/model_config.yaml" becomes "cannot
  // read /in/a.nemo: model_config.yaml". The new error is made from the text alone, so a caller
  // that needs the original's kind must test it before this.
  std::string text = e.what();
  const std::string from = scratch.string() + "/", to = nemo.string() + ": ";
  // The search resumes behind the inserted text, so it ends even if the archive's path itself
  // contains the scratch path.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return ConversionError(text);
}

}  // namespace

Conversion convertNemo(const fs::path& nemo, const fs::path& scratch) {
  // Comes before the cleanup guard exists, so a refused path leaves the scratch folder untouched.
  requireNemoFile(nemo);
  // Removes the scratch folder on return and on failure alike. It is declared outside the try
  // block, so the folder goes after the handler below has built its message. The error_code
  // overload keeps remove_all from throwing out of a destructor.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } cleanup{scratch};
  try {
    std::vector<std::string> files;
    try {
      files = checkpoints::extractTarFiles(nemo, scratch);
    } catch (const ConversionError& e) {
      // The kind is tested here, before the outer handler rebuilds the error from its text. Other
      // extraction failures pass on unchanged to that handler.
      if (e.kind() != ConversionError::Kind::notATarArchive) throw;
      throw ConversionError(notANemoFile(nemo));
    }
    // Members may carry a prefix: for tokenizer.model, both that name and abc_tokenizer.model
    // match, but mytokenizer.model does not. The first match in the extracted list wins, and an
    // empty path means none was found.
    const auto find = [&](const std::string& tail) -> fs::path {
      for (const auto& f : files)
        if (f == tail || endsWith(f, "_" + tail)) return scratch / f;
      return {};
    };
    const fs::path yaml = find("model_config.yaml");
    const fs::path weights = find("model_weights.ckpt");
    if (yaml.empty() || weights.empty())
      throw ConversionError(nemo.string() + " is not a .nemo checkpoint (no model_config.yaml or model_weights.ckpt)");
    const std::string yamlText = readFile(yaml);
    fs::path tokenizerFile;
    const Config cfg(yamlText);
    const std::string modelPath = cfg.text("tokenizer.model_path", "");
    // A configured name counts if it starts with "nemo:", whose five characters are cut off.
    // Without that prefix, or when the named member is absent, the usual tokenizer.model is looked
    // for.
    if (modelPath.rfind("nemo:", 0) == 0) tokenizerFile = find(modelPath.substr(5));
    if (tokenizerFile.empty()) tokenizerFile = find("tokenizer.model");
    if (tokenizerFile.empty()) throw ConversionError(nemo.string() + " holds no SentencePiece tokenizer.model");
    const audio::SentencePieceModel tokenizer(tokenizerFile);
    const auto stateDict = checkpoints::loadTorchStateDict(weights.string());
    checkpoints::readStage(nemo.string(), {nemo}, stateDict.size());
    Conversion conversion;
    checkpoints::readingInput([&] { conversion = convertParakeet(yamlText, stateDict, tokenizer); });
    checkpoints::convertStage(std::to_string(conversion.converted) + " tensors converted, " +
                              std::to_string(conversion.ignored.size()) + " not needed by the runtime");
    return conversion;
  } catch (const std::exception& e) {
    // Whatever standard exception was thrown above leaves as a ConversionError that speaks of the
    // archive.
    throw inArchive(e, nemo, scratch);
  }
}

Conversion convertNemoFile(const fs::path& nemo, const fs::path& output) {
  requireNemoFile(nemo);
  // Both the unpacked archive and the new model folder lie beside the output under hidden names:
  // an earlier model there stays whole until the new one is, and whatever a killed run left is
  // removed by the next one.
  platform::files::AtomicFolder scratch(output, "extract");
  // A copy of the path, since the message for a failed write needs it after the scratch folder has
  // been discarded.
  const fs::path unpacked = scratch.path();
  // The unpacked files are already removed when this returns, though tensor data is still read
  // during the writing below. Code that reopened the weights by path at that point would find
  // nothing.
  Conversion conversion = convertNemo(nemo, unpacked);
  scratch.discard();
  platform::files::AtomicFolder staged(output);
  // The byte total is computed here because the write below empties the weight maps.
  checkpoints::WriteProgress progress(output, bytesOf(conversion.contents));
  // The tensors are read from the unpacked weights as they are written.
  try {
    checkpoints::readingInput(
        [&] { writeParakeetBundle(staged.path(), takeForWriting(conversion.contents), progress.adder()); });
  } catch (const tensor::TensorError& e) {
    // A change to the mapped weights is reported in terms of the archive; other tensor errors keep
    // their type and text.
    if (e.kind() != tensor::TensorError::Kind::mappedFileChanged) throw;
    throw inArchive(e, nemo, unpacked);
  }
  try {
    // Up to this call the new model exists in the staged folder alone, so it must follow the
    // complete write. The final stage is reported after it, once the model is in place.
    staged.commit();
  } catch (const std::exception& e) {
    throw ConversionError(std::string("cannot put the converted model in place: ") + e.what());
  }
  checkpoints::writeStage(output);
  return conversion;
}

// Reads sizes and counts but no weights, so it also works on what convertNemoFile returns, whose
// weight maps are empty.
std::string summary(const Conversion& c) {
  const auto& b = c.contents;
  std::ostringstream s;
  s << "encoder: " << b.encoder.layers << " layers, width " << b.encoder.dModel << ", " << b.encoder.heads << " heads, "
    << b.encoder.melBins << " mel bins, subsampling " << b.encoder.subsamplingFactor << "\n"
    << "prediction network: " << b.decoder.layers << " LSTM layers of " << b.decoder.hidden << "\n"
    << "joint network: width " << b.joint.jointHidden << ", " << b.joint.vocabSize << " tokens + blank, "
    << b.joint.durations << " durations\n"
    << "tensors converted: " << c.converted << ", not needed by the runtime: " << c.ignored.size() << "\n";
  return s.str();
}

}  // namespace parakeet::convert
