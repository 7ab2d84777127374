#pragma once
// A text encoder's folder as a user names it: a checkpoint with its tokenizer beside the weights,
// a diffusers repository's "text_encoder/" whose tokenizer lives in the sibling "tokenizer/", or
// that repository's root (the folder with "model_index.json"), whose "text_encoder/" it means.
#include <filesystem>

namespace fluxtext {

struct TextEncoderFolder {
  std::filesystem::path weights;    // "config.json" and the safetensors files
  std::filesystem::path tokenizer;  // "tokenizer.json" and its configuration

  // Reads the file system only and never fails: a folder that fits no layout is taken as it is,
  // so that loading it names what is missing.
  static TextEncoderFolder resolve(const std::filesystem::path& folder);
};

}  // namespace fluxtext
