/*
 * Reads and writes model folders and runs the model loaded from one. Loading goes from the JSON
 * description to the kind's registered factory, then hands that factory the weights and
 * configuration in a NetworkContext. Prediction checks the caller's arrays against the
 * description, runs the network and converts its results to the declared types. Exceptions from
 * the weights reader, the factory and the network are turned into MLModelError unless they are
 * already runtime failures.
 */
#include "AudioCommon/CoreML/MLModel.h"

#include <fstream>

#include "AudioCommon/CoreML/MLModelError.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Logging/ProgressLog.h"
#include "Tensor/IO.h"
#include "Tensor/Transforms.h"

namespace fs = std::filesystem;

namespace audio::ml {
namespace {

constexpr const char* kDescriptionFile = "model.json";
constexpr const char* kWeightsFile = "weights.safetensors";

// Checks only the envelope: format, version and a network object with a string kind. The features
// are checked later by MLModelDescription::fromJson, and the sizes are left to the factory.
nlohmann::json readDescription(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw MLModelError::invalidFolder(folder.string(), "not a folder");
  const fs::path file = folder / kDescriptionFile;
  const auto text = platform::files::InputFile::tryReadText(file.string());
  if (!text) throw MLModelError::invalidFolder(folder.string(), std::string("no ") + kDescriptionFile);
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // reports together with valid JSON that is not an object.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    throw MLModelError::invalidFolder(folder.string(), std::string(kDescriptionFile) + " is not a JSON object");
  if (j.value("format", "") != kModelFormat)
    throw MLModelError::invalidFolder(folder.string(), std::string("format is not \"") + kModelFormat + "\"");
  if (!j.contains("format_version") || !j["format_version"].is_number_integer() ||
      j["format_version"].get<int>() > kModelFormatVersion)
    throw MLModelError::invalidFolder(folder.string(), "unsupported format_version");
  if (!j.contains("network") || !j["network"].is_object() || !j["network"].contains("kind") ||
      !j["network"]["kind"].is_string())
    throw MLModelError::invalidFolder(folder.string(), "no network kind");
  return j;
}

// The runtime's own errors pass through a network's unchanged; any other becomes one of them.
bool raisedHere(const std::exception& e) {
  const auto* own = dynamic_cast<const AudioModelError*>(&e);
  return own != nullptr && own->isRuntimeFailure();
}

}  // namespace

std::shared_ptr<MLModel> MLModel::load(const fs::path& folder, const MLModelConfiguration& configuration) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) throw MLModelError::notFound(folder.string());
  nlohmann::json j = readDescription(folder);
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<MLModel> model(new MLModel());
  model->folder_ = folder;
  model->configuration_ = configuration;
  // The description's errors name the faulty entry but not the folder, so they are rethrown with
  // the folder's path added.
  try {
    model->description_ = MLModelDescription::fromJson(j);
  } catch (const std::invalid_argument& e) {
    throw MLModelError::invalidFolder(folder.string(), e.what());
  }
  // The network object is copied into the model because the context below holds only a reference
  // to it. A network that keeps that reference stays valid: net_ is declared after network_ and so
  // is destroyed first.
  model->network_ = j["network"];
  const std::string kind = model->network_["kind"].get<std::string>();
  NetworkFactory factory = NetworkRegistry::find(kind);
  // Checked before the weights are opened, so an unregistered kind fails without reading them.
  if (!factory) throw MLModelError::unknownNetwork(kind);

  NetworkContext context{model->network_, {}, configuration.precision, configuration.computeUnits, folder};
  const fs::path weights = folder / kWeightsFile;
  platform::logging::ProgressLog::loading(folder.filename().string(), folder);
  // A folder without a weights file is not refused here: the factory gets an empty map and decides
  // whether it can build from that.
  if (fs::exists(weights, ec)) {
    try {
      context.weights = tensor::io::loadSafetensors(weights.string()).arrays;
    } catch (const std::exception& e) {
      throw MLModelError::invalidWeights(e.what());
    }
  }
  try {
    model->net_ = factory(context);
  } catch (const std::exception& e) {
    // A bare throw keeps the original type and message; any other exception from the factory is
    // reported as a misfit between weights and network.
    if (raisedHere(e)) throw;
    throw MLModelError::invalidWeights(e.what());
  }
  return model;
}

// Inputs are checked in declared order and the first fault is thrown before the network runs.
// Features the provider holds beyond the declared ones are ignored.
std::unique_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input) const {
  std::map<std::string, tensor::Array> arrays;
  for (const auto& feature : description_.inputs) {
    auto array = input.multiArray(feature.name);
    if (!array) throw MLModelError::invalidFeature(feature.name, "required input not given");
    // Dereferenced without a test because readFeature sets a constraint on every feature it
    // returns, and load fills the description only that way.
    const auto& c = *feature.multiArrayConstraint;
    if (array->dataType() != c.dataType)
      throw MLModelError::invalidFeature(feature.name, std::string("is ") + dataTypeName(array->dataType()) +
                                                           ", the model takes " + dataTypeName(c.dataType));
    if (auto why = c.refusal(array->shape())) throw MLModelError::invalidFeature(feature.name, *why);
    arrays[feature.name] = array->toArray();
  }
  std::map<std::string, tensor::Array> results;
  try {
    results = net_->predict(arrays);
  } catch (const std::exception& e) {
    if (raisedHere(e)) throw;
    throw MLModelError::failed(e.what());
  }
  std::map<std::string, std::shared_ptr<MLMultiArray>> outputs;
  // Declared outputs are gathered first so that a missing one is reported before anything is
  // evaluated, and one eval call then covers them all. Extra results from the network are dropped.
  std::vector<tensor::Array> pending;
  for (const auto& feature : description_.outputs) {
    auto found = results.find(feature.name);
    if (found == results.end() || found->second.isNull())
      throw MLModelError::failed("the network gave no output '" + feature.name + "'");
    pending.push_back(found->second);
  }
  // Evaluation and conversion sit inside the try so that a failure raised there is reported as
  // failed, just like one raised by predict itself.
  try {
    tensor::eval(pending);
    for (const auto& feature : description_.outputs)
      outputs[feature.name] = MLMultiArray::fromArray(results[feature.name], feature.multiArrayConstraint->dataType);
  } catch (const std::exception& e) {
    if (raisedHere(e)) throw;
    throw MLModelError::failed(e.what());
  }
  return std::make_unique<MLDictionaryFeatureProvider>(outputs);
}

void writeModelFolder(const fs::path& folder, const nlohmann::json& network, const MLModelDescription& description,
                      std::map<std::string, tensor::Array> weights, const tensor::io::WriteProgress& progress) {
  std::error_code ec;
  // The old folder goes first, so a weights file from an earlier model cannot linger beside a new
  // description that has none. Everything else in the folder is removed too.
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  nlohmann::json j = description.toJson();
  // These keys join the inputs, outputs and metadata at the top level, where readDescription looks
  // for them.
  j["format"] = kModelFormat;
  j["format_version"] = kModelFormatVersion;
  j["network"] = network;
  {
    // The inner scope closes the description file before the weights are written.
    std::ofstream out(folder / kDescriptionFile);
    out << j.dump(2) << "\n";
    if (!out) throw MLModelError::invalidFolder(folder.string(), "cannot write the description");
  }
  // With no weights no file is made, which load accepts as an empty map.
  if (!weights.empty()) tensor::io::streamSafetensors((folder / kWeightsFile).string(), std::move(weights), progress);
}

}  // namespace audio::ml
