#pragma once
// The codec's sizes for a speech-tokenizer folder. The public download describes its decoder and
// encoder in the folder's config.json ("decoder_config", "encoder_config"); a folder without one
// may carry the project's own record, "codec_config.json", which the checkpoint converter writes;
// only a folder with neither is built from the caller's defaults.
//
// In the public decoder_config, "codebook_dim" is the width the split quantizer projects to (and
// pre_conv reads); its codebook entries are half that wide, both codebook stacks have
// "codebook_size" rows, and "semantic_codebook_size" describes no weight.

#include <filesystem>
#include <nlohmann/json.hpp>

#include "Qwen3TTS/Qwen3TTSConfig.h"
#include "Qwen3TTS/SpeechTokenizerEncoder.h"

namespace qwen3tts {

struct CodecSizes {
  SpeechTokenizerDecoderConfig decoder;
  MimiEncoderConfig encoder;
};

struct CodecConfiguration {
  static constexpr const char* recordName = "codec_config.json";

  // config.json when it describes the decoder or the encoder, else the record, else `defaults`.
  // A size the config.json leaves out keeps its value in `defaults`; the record states every
  // size. Throws Qwen3TTSLoadingError::invalidConfiguration naming the file and the key.
  static CodecSizes resolve(const std::filesystem::path& tokenizerDirectory, const CodecSizes& defaults);

  // The sizes a public config.json states, laid over `defaults`; nothing when it has neither
  // section. `file` names the file in errors.
  static std::optional<CodecSizes> fromPublicConfig(const nlohmann::json& config, const CodecSizes& defaults,
                                                    const std::filesystem::path& file);
  // The public config.json form of the sizes with the release's meanings (what fromPublicConfig
  // reads): one codebook size for both codebook stacks, and "codebook_dim" the quantizer's output
  // width, which the sizes must hold as twice an entry's width.
  static nlohmann::json publicConfig(const CodecSizes& sizes);

  static nlohmann::json record(const CodecSizes& sizes);
  static CodecSizes fromRecord(const nlohmann::json& record, const std::filesystem::path& file);
  // Writes the record into `folder` through an atomic replace.
  static void writeRecord(const std::filesystem::path& folder, const CodecSizes& sizes);
};

}  // namespace qwen3tts
