// The model folder as users download it (the diffusers layout: PyTorch-order kernels, the released
// tensor names and file series, a text encoder with one layer past the one conditioned on) against
// the converted copy of the same weights.
#include <fstream>
#include <functional>

#include "ErnieImage/ErnieError.h"
#include "ErnieImage/ErniePipeline.h"
#include "Tensor/IO.h"
#include "tests/ErnieImage/ErnieTestSupport.h"
#include "tests/Support/TinyErnie.h"

namespace ernie {
namespace {

namespace fs = std::filesystem;
using testsupport::Weights;

// Builds a new pipeline on each call and keeps the other arguments fixed, so two results can
// differ only through the model folder.
platform::RgbImage generate(const std::string& models) {
  ErniePipeline pipe(models, {});
  return pipe.generate("a red cube", 32, 32, 2, 7, [](int64_t, int64_t) {}, {});
}

// Reads only the safetensors header, which gives the shape as stored, before any reordering by a
// loader. An unknown key gives an empty shape, which fails the comparison in the caller.
tensor::Shape storedShape(const fs::path& file, const std::string& key) {
  for (const auto& t : tensor::io::readSafetensorsHeader(file.string()).tensors)
    if (t.name == key) return t.shape;
  return {};
}

TEST(ErnieDiffusersLayout, GivesTheImageOfTheConvertedCopy) {
  testing::ScratchDir dir;
  const fs::path download = dir.path / "download", converted = dir.path / "converted";
  testsupport::writeTinyErnieDiffusers(download);
  testsupport::writeTinyErnieConverted(download, converted);
  // The two hold the kernels in different orders.
  ASSERT_EQ(storedShape(converted / "vae/diffusion_pytorch_model.safetensors", "decoder.conv_in.weight"),
            (tensor::Shape{64, 3, 3, 32}));
  EXPECT_TRUE(ErniePipeline(download.string(), {}).missing().empty());

  // The pixels must match exactly, not within a tolerance. Validity is asserted first because two
  // empty images would also compare equal.
  const platform::RgbImage fromDownload = generate(download.string());
  const platform::RgbImage fromCopy = generate(converted.string());
  ASSERT_TRUE(fromDownload.valid());
  EXPECT_EQ(fromDownload.width, 32);
  EXPECT_EQ(fromDownload.pixels, fromCopy.pixels);

  // The transformer's shards are the ones its diffusers index names.
  fs::remove(download / "transformer/diffusion_pytorch_model-00002-of-00002.safetensors");
  // A new pipeline looks at the folder after the removal, and the missing shard is reported
  // relative to the model folder.
  EXPECT_EQ(ErniePipeline(download.string(), {}).missing(),
            (std::vector<std::string>{"transformer/diffusion_pytorch_model-00002-of-00002.safetensors"}));
}

TEST(ErnieDiffusersLayout, TheTextEncodersLastLayerIsNeverRead) {
  testing::ScratchDir dir;
  const testsupport::TinyErnieSizes sizes;  // 3 layers stored, 2 run
  // Makes a callback that scales one text layer by -3 and leaves the other folders alone. The
  // layer number is captured by value because the callback outlives this call. The dot ending the
  // prefix keeps layer 1 from matching layer 10, and the cast back to the stored type means only
  // values change, not the file's format.
  auto changeLayer = [](int64_t layer) {
    return [layer](const std::string& folder, Weights& w) {
      if (folder != "text_encoder") return;
      const std::string prefix = "language_model.model.layers." + std::to_string(layer) + ".";
      for (auto& [key, array] : w)
        if (key.rfind(prefix, 0) == 0) array = tensor::astype(tensor::multiply(array, -3.0f), array.dtype());
    };
  };
  testsupport::writeTinyErnieDiffusers(dir.path / "released", sizes);
  // With three layers stored, this changes index 2, which is not run; the next line changes index
  // 1, the last one that is.
  testsupport::writeTinyErnieDiffusers(dir.path / "last", sizes, 1, changeLayer(sizes.textLayers - 1));
  testsupport::writeTinyErnieDiffusers(dir.path / "used", sizes, 1, changeLayer(sizes.textLayers - 2));
  ErniePipeline released((dir.path / "released").string(), {});
  EXPECT_EQ(released.loadTextEncoder()->layers.size(), size_t(sizes.textLayers - 1));
  const platform::RgbImage image = generate((dir.path / "released").string());
  // Equal pixels alone could mean that the edit never reached the files; the same edit one layer
  // earlier, which must alter the image, rules that out.
  EXPECT_EQ(generate((dir.path / "last").string()).pixels, image.pixels);
  // The layer before it does condition the image.
  EXPECT_NE(generate((dir.path / "used").string()).pixels, image.pixels);
}

// A count in the config includes the layer that is not run, so 4 gives 3. Without one the stored
// layers are counted: 4 stays 4, while 26 gives 25. A config that is present but malformed is an
// error and does not fall back to the shards.
TEST(ErnieDiffusersLayout, TextLayersComeFromTheConfigElseFromTheShards) {
  struct Case {
    const char* label;
    std::optional<std::string> config;  // text_encoder/config.json
    int64_t stored;                     // layers in the shards
    std::string expected;               // layer count, or the error
  };
  const std::vector<Case> cases = {
      {"config", R"({"num_hidden_layers": 4})", 4, "3"},
      {"text_config", R"({"text_config": {"num_hidden_layers": 4}, "vision_config": {}})", 4, "3"},
      {"no count in the config", R"({"hidden_size": 8})", 4, "4"},
      {"no config", std::nullopt, 4, "4"},
      {"no config, more than released", std::nullopt, 26, "25"},
      {"a count of one", R"({"num_hidden_layers": 1})", 1,
       "bad weights: text_encoder/config.json: configuration key \"num_hidden_layers\" is 1; it must be from 2 to "
       "1024"},
      {"a count as text", R"({"num_hidden_layers": "4"})", 4,
       "bad weights: text_encoder/config.json: Type mismatch for key \"num_hidden_layers\": expected an integer"},
      {"not JSON", "{", 4, "bad weights: text_encoder/config.json: not a JSON object"},
  };
  for (const Case& c : cases) {
    testing::ScratchDir dir;
    std::map<std::string, tensor::Array> tensors;
    // One small tensor per layer is enough, since the layers are counted from the tensor names.
    for (int64_t i = 0; i < c.stored; ++i)
      tensors["language_model.model.layers." + std::to_string(i) + ".input_layernorm.weight"] = tensor::ones({8});
    testing::writeTensors(dir / "text_encoder/model.safetensors", tensors);
    // An output stream creates no folders, so the config is written after the shard has put
    // text_encoder in place.
    if (c.config) std::ofstream(dir / "text_encoder/config.json") << *c.config;
    std::string got;
    try {
      // Counts and error texts both end up as strings, so one table covers success and failure.
      got = std::to_string(ErnieDims::read(dir.path.string()).text.layers);
    } catch (const ErnieError& e) {
      got = e.description();
    }
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

// Each case damages one folder of an otherwise complete model and expects the exact message. When
// several tensors are gone, the message names the first one the loader asks for, such as to_q for
// a whole transformer block.
TEST(ErnieDiffusersLayout, LoadErrorsNameTheFirstMissingTensorOrTheShapeInTheFilesOrder) {
  struct Case {
    const char* folder;
    std::function<void(Weights&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"transformer", [](Weights& w) { w.erase("layers.1.self_attention.norm_k.weight"); },
       "bad weights: transformer: no layers.1.self_attention.norm_k.weight"},
      // A whole block gone between two others is a missing block, not leftovers.
      {"transformer",
       [](Weights& w) { std::erase_if(w, [](const auto& e) { return e.first.rfind("layers.1.", 0) == 0; }); },
       "bad weights: transformer: no layers.1.self_attention.to_q.weight"},
      {"transformer",
       [](Weights& w) {
         // Only the input channels are wrong, 64 for 128. The message gives both shapes in the
         // order of the downloaded file, so they can be compared with it directly.
         w["x_embedder.proj.weight"] = tensor::zeros({256, 64, 1, 1});
       },
       "bad weights: transformer: x_embedder.proj.weight has shape [256, 64, 1, 1], expected [256, 128, 1, 1] (out, "
       "in, kh, kw)"},
      {"transformer",
       [](Weights& w) {
         w["text_proj.weight"] = tensor::zeros({256, 60});
       },
       "bad weights: transformer: text_proj.weight has shape [256, 60], expected [256, 64]"},
      {"transformer", [](Weights& w) { w["adaln_modulation.weight"] = w["adaLN_modulation.1.weight"]; },
       "bad weights: transformer: both adaLN_modulation.1 and adaln_modulation are stored"},
      // The config runs two layers; the second is not there.
      {"text_encoder",
       [](Weights& w) {
         // Layer index 2 stays in the file but does not take the place of index 1. The message
         // gives the key without its language_model.model prefix.
         std::erase_if(w, [](const auto& e) { return e.first.rfind("language_model.model.layers.1.", 0) == 0; });
       },
       "bad weights: text_encoder: no layers.1.input_layernorm.weight"},
      {"vae",
       [](Weights& w) {
         w["decoder.conv_in.weight"] = tensor::zeros({64, 16, 3, 3});
       },
       "bad weights: vae: decoder.conv_in.weight has shape [64, 16, 3, 3], expected [64, 32, 3, 3] (out, in, kh, kw)"},
      // Up block 2 narrows from 64 to 32 channels: its first resnet cannot add its input unprojected.
      {"vae",
       [](Weights& w) {
         // Weight and bias go together, so the shortcut is wholly absent rather than half stored,
         // and the error must come from the channel change that needs it.
         w.erase("decoder.up_blocks.2.resnets.0.conv_shortcut.weight");
         w.erase("decoder.up_blocks.2.resnets.0.conv_shortcut.bias");
       },
       "bad weights: vae: no decoder.up_blocks.2.resnets.0.conv_shortcut.weight"},
  };
  for (const Case& c : cases) {
    testing::ScratchDir dir;
    // The callback is given the folder name along with its weights, so the filter keeps a case
    // from touching a folder it was not written for.
    testsupport::writeTinyErnieDiffusers(dir.path, {}, 1, [&](const std::string& folder, Weights& w) {
      if (folder == c.folder) c.change(w);
    });
    ErniePipeline pipe(dir.path.string(), {});
    // Stays in place if the loader accepts the damaged weights, so a load that should have failed
    // shows up as a mismatch.
    std::string got = "(no error)";
    try {
      // Only the damaged part is loaded, so the message comes from its own loader.
      if (std::string(c.folder) == "transformer") pipe.loadTransformer();
      if (std::string(c.folder) == "text_encoder") pipe.loadTextEncoder();
      if (std::string(c.folder) == "vae") pipe.loadVAE();
    } catch (const ErnieError& e) {
      got = e.description();
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace ernie
