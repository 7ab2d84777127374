/*
 * Converts an embedding array to float32 and writes it as raw bytes, a NumPy file or JSON through
 * a temporary file that replaces the target on commit.
 */
#include "FluxTextEncoders/Embeddings/EmbeddingExport.h"

#include <nlohmann/json.hpp>

#include <bit>

#include "Platform/Files/AtomicFile.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"

namespace fluxtext {

void EmbeddingExport::write(const tensor::Array& embeddings, const std::string& path, ExportFormat format,
                            JsonLayout layout) {
  static_assert(std::endian::native == std::endian::little, "raw float32 export assumes a little-endian host");
  // The raw branch reads nbytes() straight from data(), so the elements must lie in one gapless
  // row-major block.
  const tensor::Array values = tensor::contiguous(tensor::astype(embeddings, tensor::float32));
  platform::files::AtomicFile file(path);
  switch (format) {
    case ExportFormat::binary:
      file.write(values.data<float>(), values.nbytes());
      break;
    case ExportFormat::numpy:
      // saveNpy opens the path itself, so it is given the temporary one.
      tensor::io::saveNpy(file.temporaryPath(), values);
      break;
    case ExportFormat::json: {
      const auto flat = values.toVector<float>();
      nlohmann::json out = nlohmann::json(flat);
      if (layout == JsonLayout::shapeAndValues) out = {{"shape", embeddings.shape()}, {"values", std::move(out)}};
      const std::string text = layout == JsonLayout::shapeAndValues ? out.dump(2) : out.dump();
      file.write(text.data(), text.size());
      break;
    }
  }
  // Reached only if no write threw.
  file.commit();
}

}  // namespace fluxtext
