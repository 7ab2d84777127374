/*
 * Turns the JSON text after --config into a Config. parseConfig finds the argument, parses it,
 * notes the unknown keys, copies the readable values over the defaults and checks models_dir last.
 * Every refusal goes through one helper, which leaves the reason in the notes and returns no
 * configuration.
 */
#include "sv-image/Config.h"

#include "Platform/Json/JsonFields.h"
#include "Platform/Json/QuotedText.h"
#include "Platform/Json/UnknownKeys.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace svimage {

namespace {

// The keys the configuration takes.
const std::vector<std::string_view> configKeys = {
    "family",           "models_dir", "transformer_quant", "text_quant", "vae",   "memory_profile", "keep_text_encoder",
    "text_encoder_dir", "vae_tile",   "free_between",      "vae_half",   "steps", "guidance",       "dev_dump",
    "dev_latents",      "compute",    "dev_compute"};

constexpr const char* kInline =
    "it takes the configuration inline, such as --config '{\"models_dir\":\"/abs/models\"}'";

// The notes are optional: without them the reason is dropped and the caller still gets the empty
// result.
std::optional<Config> refused(ConfigNotes* notes, std::string problem) {
  if (notes) notes->problem = std::move(problem);
  return std::nullopt;
}

}  // namespace

std::optional<Config> parseConfig(const std::vector<std::string>& arguments, ConfigNotes* notes) {
  const auto option = std::find(arguments.begin(), arguments.end(), "--config");
  if (option == arguments.end()) return refused(notes, std::string("no --config; ") + kInline);
  // Guards the read of option + 1 below, which would otherwise dereference the end iterator.
  if (option + 1 == arguments.end()) return refused(notes, std::string("--config is the last argument; ") + kInline);

  // With exceptions off, malformed text comes back as a discarded value instead of throwing, so
  // one is_object test turns away both bad JSON and JSON of another shape.
  const auto object = nlohmann::json::parse(*(option + 1), nullptr, /*allow_exceptions=*/false);
  // A parse failure (discarded), an array or a bare value.
  if (!object.is_object())
    return refused(notes, "the configuration is " +
                              (object.is_discarded() ? std::string("not JSON") : platform::JsonFields::kindOf(object)) +
                              "; it takes an object such as {\"models_dir\":\"/abs/models\"}");
  // Done before models_dir is checked, so a refused configuration still reports its unknown keys:
  // with "model_dir" misspelt, the notes hold both the missing key and the stray one.
  platform::UnknownKeys::firstMentions(object, "the configuration", configKeys, notes ? &notes->unknownKeys : nullptr);

  Config cfg;
  // These three helpers write a field only when its key yields a value, so the initialisers in
  // Config are the defaults: {"vae":5} leaves vae at "small-decoder".
  const auto text = [&](const char* key, std::string& field) {
    if (auto value = platform::JsonFields::text(object, key)) field = std::move(*value);
  };
  const auto boolean = [&](const char* key, bool& field) {
    if (auto value = platform::JsonFields::boolean(object, key)) field = *value;
  };
  const auto whole = [&](const char* key, int64_t& field) {
    if (auto value = platform::JsonFields::wholeNumber(object, key)) field = *value;
  };
  text("family", cfg.family);
  text("models_dir", cfg.modelsDir);
  text("transformer_quant", cfg.transformerQuant);
  text("text_quant", cfg.textQuant);
  text("vae", cfg.vae);
  text("memory_profile", cfg.memoryProfile);
  boolean("keep_text_encoder", cfg.keepTextEncoder);
  // Optional fields take the reader's result directly, since an absent value is itself their
  // default.
  cfg.textEncoderDir = platform::JsonFields::text(object, "text_encoder_dir");
  whole("vae_tile", cfg.vaeTile);
  boolean("free_between", cfg.freeBetween);
  boolean("vae_half", cfg.vaeHalf);
  whole("steps", cfg.steps);
  if (auto guidance = platform::JsonFields::float32(object, "guidance")) cfg.guidance = *guidance;
  cfg.devDump = platform::JsonFields::text(object, "dev_dump");
  cfg.devLatents = platform::JsonFields::text(object, "dev_latents");
  cfg.devCompute = platform::JsonFields::text(object, "compute");
  // "compute" wins when both keys are given; "dev_compute" is read only if the first yields no
  // text.
  if (!cfg.devCompute) cfg.devCompute = platform::JsonFields::text(object, "dev_compute");

  // The emptiness test must come first, as front() on an empty string is undefined. modelsDir
  // starts empty, so a missing key and a value of the wrong type both end up here, and the object
  // is searched again to tell them apart. A relative path such as "models/flux" passes those two
  // tests and is quoted back in the last message.
  if (cfg.modelsDir.empty() || cfg.modelsDir.front() != '/') {
    const auto given = object.find("models_dir");
    const char* takes = "; it takes the absolute path of the models folder";
    if (given == object.end()) return refused(notes, std::string("the configuration has no \"models_dir\"") + takes);
    if (!given->is_string()) return refused(notes, "\"models_dir\" is " + platform::JsonFields::kindOf(*given) + takes);
    return refused(notes, "\"models_dir\" is " + platform::quoted(cfg.modelsDir, platform::Escapes::errorValue) +
                              ", not an absolute path; it takes one that starts with \"/\"");
  }
  return cfg;
}

}  // namespace svimage
