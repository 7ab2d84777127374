/*
 * Pins down the model catalogue: which repository, size and model belong to each variant, which
 * variant serves a request, and where its files live on disk. Identifiers and addresses are
 * compared literally, since a changed raw value or folder name would stop matching what users have
 * already stored. A local path comes from the models directory plus a folder per component, unless
 * an override replaces it. The directory and the overrides are static state shared by all the
 * tests, so the fixture resets them around each one.
 */
#include <gtest/gtest.h>

#include "Flux2Core/Configuration/ModelRegistry.h"
#include "Flux2Core/Loading/Flux2DownloadError.h"
#include "TempHome.h"
#include "tests/Support/ThrownError.h"

namespace fs = std::filesystem;
using flux2::Flux2Error;
using flux2::Flux2Model;
using flux2::ModelRegistry;
using flux2::TransformerQuantization;
using TV = ModelRegistry::TransformerVariant;
using VV = ModelRegistry::VAEVariant;
using TE = ModelRegistry::TextEncoderVariant;
using MC = ModelRegistry::ModelComponent;
using OC = ModelRegistry::OverridableComponent;

namespace {

class ModelRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::setCustomModelsDirectory(std::nullopt);
    ModelRegistry::clearPathOverrides();
  }
  // Resetting afterwards as well keeps a custom directory or override from reaching other tests in
  // the same process.
  void TearDown() override { SetUp(); }
};

}  // namespace

TEST_F(ModelRegistryTest, TransformerCatalogue) {
  struct Row {
    TV v;
    const char* raw;
    const char* repo;
    std::optional<std::string> subfolder;
    int64_t size;
    bool gated;
    Flux2Model model;
    TransformerQuantization q;
  };
  // For the two dev rows the raw value is just the quantization name, while the klein rows carry
  // the model in it too. A nullopt subfolder is distinct from an empty string, and callers have to
  // handle both forms of location.
  const Row rows[] = {
      {TV::bf16, "bf16", "black-forest-labs/FLUX.2-dev", "transformer", 64, true, Flux2Model::dev,
       TransformerQuantization::bf16},
      {TV::qint8, "qint8", "dorvath/flux_qint_8bit", "flux-2-dev/transformer/qint8", 32, false, Flux2Model::dev,
       TransformerQuantization::qint8},
      {TV::klein4B_bf16, "klein4b-bf16", "black-forest-labs/FLUX.2-klein-4B", std::nullopt, 8, false,
       Flux2Model::klein4B, TransformerQuantization::bf16},
      {TV::klein4B_8bit, "klein4b-8bit", "kestrin/FLUX.2-klein-4B-int8", std::nullopt, 4, false, Flux2Model::klein4B,
       TransformerQuantization::qint8},
      {TV::klein4B_base_bf16, "klein4b-base-bf16", "black-forest-labs/FLUX.2-klein-base-4B", "transformer", 8, false,
       Flux2Model::klein4BBase, TransformerQuantization::bf16},
      {TV::klein9B_bf16, "klein9b-bf16", "black-forest-labs/FLUX.2-klein-9B", std::nullopt, 18, true,
       Flux2Model::klein9B, TransformerQuantization::bf16},
      {TV::klein9B_base_bf16, "klein9b-base-bf16", "black-forest-labs/FLUX.2-klein-base-9B", "transformer", 18, true,
       Flux2Model::klein9BBase, TransformerQuantization::bf16},
      {TV::klein9B_kv_bf16, "klein9b-kv-bf16", "black-forest-labs/FLUX.2-klein-9b-kv", std::nullopt, 18, true,
       Flux2Model::klein9BKV, TransformerQuantization::bf16},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(r.v.rawValue(), r.raw);
    // The raw value must survive the round trip, otherwise a variant saved as text could not be
    // found again.
    EXPECT_EQ(TV::fromRawValue(r.raw), r.v);
    EXPECT_EQ(r.v.huggingFaceRepo(), r.repo);
    EXPECT_EQ(r.v.huggingFaceSubfolder(), r.subfolder);
    EXPECT_EQ(r.v.estimatedSizeGB(), r.size);
    EXPECT_EQ(r.v.isGated(), r.gated);
    EXPECT_EQ(r.v.modelType(), r.model);
    EXPECT_EQ(r.v.quantization(), r.q);
    // Step counts are compared with the model's own default, so changing them there needs no edit
    // in this table.
    EXPECT_EQ(r.v.defaultSteps(), r.model.defaultSteps());
  }
  // Training and inference are separate properties: full-precision dev can be trained, its qint8
  // form cannot, and a base variant is not offered for inference.
  EXPECT_TRUE(TV(TV::bf16).isForTraining());
  EXPECT_FALSE(TV(TV::qint8).isForTraining());
  EXPECT_FALSE(TV(TV::klein4B_base_bf16).isForInference());
}

// A quantization without a matching variant falls back to the model's bf16 one instead of failing:
// klein4B has an 8-bit variant but none for int4, and klein9B has none for qint8. A caller must
// therefore read the quantization from the returned variant and not assume that it got what it
// asked for.
TEST_F(ModelRegistryTest, VariantSelection) {
  EXPECT_EQ(TV::variant(Flux2Model::klein4B, TransformerQuantization::int4), TV::klein4B_bf16);
  EXPECT_EQ(TV::variant(Flux2Model::klein4B, TransformerQuantization::qint8), TV::klein4B_8bit);
  EXPECT_EQ(TV::variant(Flux2Model::dev, TransformerQuantization::qint8), TV::qint8);
  EXPECT_EQ(TV::variant(Flux2Model::dev, TransformerQuantization::nvfp4), TV::bf16);
  EXPECT_EQ(TV::variant(Flux2Model::klein9BKV, TransformerQuantization::qint8), TV::klein9B_kv_bf16);
  EXPECT_EQ(TV::variant(Flux2Model::klein9B, TransformerQuantization::qint8), TV::klein9B_bf16);
  // Training replaces a klein model by its base variant, and the KV model shares the 9B base. Dev
  // has no separate base and trains on its own bf16 variant.
  EXPECT_EQ(TV::trainingVariant(Flux2Model::klein4B), TV::klein4B_base_bf16);
  EXPECT_EQ(TV::trainingVariant(Flux2Model::klein9BKV), TV::klein9B_base_bf16);
  EXPECT_EQ(TV::trainingVariant(Flux2Model::dev), TV::bf16);
}

TEST_F(ModelRegistryTest, ComponentTexts) {
  EXPECT_EQ(MC::transformer(TV::klein4B_bf16).displayName(), "Flux.2 Transformer (klein4b-bf16)");
  EXPECT_EQ(MC::vae(VV::smallDecoder).displayName(), "Flux.2 Small Decoder VAE");
  EXPECT_EQ(MC::textEncoder(TE::mlx6bit).displayName(), "Mistral Small 3.2 (6bit)");
  EXPECT_EQ(MC::vae(VV::standard).localDirectoryName(), "flux2-vae-standard");
  EXPECT_EQ(MC::textEncoder(TE::bf16).estimatedSizeGB(), 48);
  // Equality looks at the variant as well as the kind of component, so two VAEs are not
  // interchangeable as keys.
  EXPECT_FALSE(MC::vae(VV::standard) == MC::vae(VV::smallDecoder));
  // Text encoders have no overridable counterpart, so the conversion returns an empty optional
  // that callers must check.
  EXPECT_FALSE(OC::from(MC::textEncoder(TE::bf16)).has_value());
  EXPECT_EQ(VV(VV::standard).vaeConfig(), flux2::VAEConfig::flux2Dev());
  EXPECT_TRUE(VV(VV::smallDecoder).vaeConfig().isSmallDecoder());
  EXPECT_EQ(ModelRegistry::expectedFiles(MC::vae(VV::standard)),
            (std::vector<std::string>{"config.json", "diffusion_pytorch_model.safetensors"}));
}

TEST_F(ModelRegistryTest, HubAddresses) {
  // HF_ENDPOINT redirects hub addresses to another host. Unsetting it keeps a value from the
  // surrounding shell from changing the expected URLs.
  flux2test::ScopedEnv endpoint("HF_ENDPOINT", std::nullopt);
  EXPECT_EQ(TV(TV::klein4B_bf16).huggingFaceURL(), "https://huggingface.co/black-forest-labs/FLUX.2-klein-4B");
  // The standard VAE sits in a subfolder of the klein 4B repository, so its address points into
  // the main branch. The small decoder has a repository of its own and needs no such suffix.
  EXPECT_EQ(VV(VV::standard).huggingFaceURL(),
            "https://huggingface.co/black-forest-labs/FLUX.2-klein-4B/tree/main/vae");
  EXPECT_EQ(VV(VV::smallDecoder).huggingFaceURL(), "https://huggingface.co/black-forest-labs/FLUX.2-small-decoder");
}

TEST_F(ModelRegistryTest, ModelsDirectoryAndStoreFolders) {
  auto home = flux2test::freshDir("registry-home");
  flux2test::ScopedEnv h("HOME", home.string());
  // The default directory can also depend on XDG_CACHE_HOME, so it is unset to make HOME decide
  // the result.
  flux2test::ScopedEnv c("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(ModelRegistry::modelsDirectory(), home / ".cache" / "models");
  ModelRegistry::setCustomModelsDirectory(fs::path("/Data/store"));
  EXPECT_EQ(ModelRegistry::modelsDirectory(), fs::path("/Data/store"));
  struct Row {
    MC component;
    const char* relative;
  };
  // Folder names follow the model and not the download source: the qint8 transformer is stored
  // beside the dev one, although the catalogue fetches it from another repository. Klein
  // transformers append the raw value to the model name, which keeps the bf16 and 8-bit files of
  // one model apart.
  const Row rows[] = {
      {MC::textEncoder(TE::bf16), "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-bf16"},
      {MC::transformer(TV::qint8), "black-forest-labs/FLUX.2-dev-transformer-qint8"},
      {MC::transformer(TV::bf16), "black-forest-labs/FLUX.2-dev-transformer-bf16"},
      {MC::transformer(TV::klein4B_8bit), "black-forest-labs/FLUX.2-klein-4B-klein4b-8bit"},
      {MC::transformer(TV::klein4B_base_bf16), "black-forest-labs/FLUX.2-klein-base-4B-klein4b-base-bf16"},
      {MC::transformer(TV::klein9B_kv_bf16), "black-forest-labs/FLUX.2-klein-9b-kv-klein9b-kv-bf16"},
      {MC::vae(VV::standard), "black-forest-labs/FLUX.2-klein-4B-vae"},
      {MC::vae(VV::smallDecoder), "black-forest-labs/FLUX.2-small-decoder"},
  };
  for (const auto& r : rows) EXPECT_EQ(ModelRegistry::localPath(r.component), fs::path("/Data/store") / r.relative);
}

TEST_F(ModelRegistryTest, PathOverrides) {
  auto component = OC::transformer(TV::klein4B_bf16);
  auto mc = MC::transformer(TV::klein4B_bf16);
  // Plain paths are accepted as well as file URLs, and the trailing slash is dropped so that equal
  // folders compare equal.
  ModelRegistry::setPathOverride("/models/klein/", component);
  EXPECT_EQ(ModelRegistry::resolvedPath(mc), fs::path("/models/klein"));
  try {
    ModelRegistry::setPathOverride("https://example.com/x", component);
    ADD_FAILURE();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::invalidPathOverride);
    EXPECT_STREQ(e.what(), "A path override must be a file URL, got: https://example.com/x");
  }
  // The rejected https URL must leave the earlier override in place, so validation has to come
  // before the stored value is touched.
  EXPECT_EQ(ModelRegistry::pathOverride(component), fs::path("/models/klein"));
  // Passing nullopt removes this component's override, and the resolved path falls back to the
  // default location.
  ModelRegistry::setPathOverride(std::nullopt, component);
  EXPECT_EQ(ModelRegistry::resolvedPath(mc), ModelRegistry::localPath(mc));

  // Dot segments are resolved in the text of the path: "/a/b/.." becomes "/a" without either
  // folder having to exist. In the next URL "%20" is decoded to a space and "./" disappears.
  ModelRegistry::setPathOverride("file:///a/b/..", OC::vae(VV::standard));
  EXPECT_EQ(ModelRegistry::pathOverride(OC::vae(VV::standard)), fs::path("/a"));
  ModelRegistry::setPathOverride("file:///x/My%20Disk/./vae", OC::vae(VV::smallDecoder));
  EXPECT_EQ(ModelRegistry::pathOverride(MC::vae(VV::smallDecoder)), fs::path("/x/My Disk/vae"));
  // Asking about a text encoder gives an empty result, not an error, so lookup code can treat
  // every kind of component alike.
  EXPECT_FALSE(ModelRegistry::pathOverride(MC::textEncoder(TE::mlx8bit)).has_value());
  // A file URL that names another host is refused, because its path would otherwise be taken for a
  // local one.
  EXPECT_EQ(
      testsupport::thrownKind<Flux2Error>([&] { ModelRegistry::setPathOverride("file://otherhost/x", component); }),
      Flux2Error::Kind::invalidPathOverride);
  // Both VAE overrides are still set at this point, so the check below fails if clearing does
  // nothing.
  ModelRegistry::clearPathOverrides();
  EXPECT_FALSE(ModelRegistry::pathOverride(OC::vae(VV::standard)).has_value());
}
