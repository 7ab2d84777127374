#include "FluxTextEncoders/Loading/TextEncoderFolder.h"

namespace fs = std::filesystem;

namespace fluxtext {

namespace {

bool isFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool isFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

TextEncoderFolder TextEncoderFolder::resolve(const fs::path& folder) {
  fs::path weights = folder;
  if (isFile(folder / "model_index.json") && isFolder(folder / "text_encoder")) weights = folder / "text_encoder";
  fs::path tokenizer = weights;
  if (!isFile(weights / "tokenizer.json")) {
    // The sibling by name, not through "..": a linked "text_encoder" keeps the folder it was named in.
    std::error_code ec;
    fs::path named = fs::absolute(weights, ec).lexically_normal();
    if (!named.has_filename()) named = named.parent_path();  // a trailing separator
    const fs::path sibling = named.parent_path() / "tokenizer";
    if (!ec && isFile(sibling / "tokenizer.json")) tokenizer = sibling;
  }
  return {weights, tokenizer};
}

}  // namespace fluxtext
