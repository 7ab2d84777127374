// The ERNIE family as the engine sees it: configuration keys become pipeline options, and the
// pipeline's own errors are recognised and shown by their description.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "ErnieImage/ErnieError.h"
#include "sv-image/Ernie/ErnieFamily.h"

namespace svimage {
namespace {

using ernie::ErnieError;
using ernie::ErniePipeline;
using ernie::ErnieTransformer;

TEST(ErnieFamilyOptions, ConfigurationKeysBecomePipelineOptions) {
  using Stream = ErnieTransformer::Stream;
  struct Case {
    std::optional<std::string> compute;
    Stream expected;
  };
  for (const Case& c :
       {Case{std::nullopt, Stream::reference}, Case{"bf16", Stream::bf16}, Case{"bf16-matmuls", Stream::bf16Matmuls},
        Case{"BF16", Stream::reference}, Case{"x", Stream::reference}}) {
    Config cfg{};  // braces: GCC 12 otherwise takes the optional assigned below for uninitialised
    cfg.devCompute = c.compute;
    EXPECT_EQ(ErnieFamily::options(cfg).stream, c.expected) << c.compute.value_or("(none)");
  }
  Config cfg;
  cfg.steps = 9;
  cfg.vaeTile = 5;
  cfg.keepTextEncoder = true;
  cfg.freeBetween = true;
  cfg.devDump = "/d";
  cfg.devLatents = "/l.safetensors";
  const ErniePipeline::Options o = ErnieFamily::options(cfg);
  EXPECT_EQ(o.steps, 9);
  EXPECT_EQ(o.vaeTile, 5);
  EXPECT_TRUE(o.keepTextEncoder);
  EXPECT_TRUE(o.freeTransformerBeforeDecode);
  EXPECT_EQ(o.dumpDir.value_or(""), "/d");
  EXPECT_EQ(o.latentsFile.value_or(""), "/l.safetensors");
}

TEST(ErnieFamilyErrors, OwnErrorsShowTheirDescription) {
  Config cfg;
  cfg.modelsDir = "/nowhere";
  ErnieFamily family(cfg);
  EXPECT_TRUE(family.isCancellation(ErnieError::cancelled()));
  EXPECT_FALSE(family.isCancellation(ErnieError::missing("vae")));
  EXPECT_EQ(family.displayText(ErnieError::badWeights("image conversion")).value_or(""),
            "bad weights: image conversion");
  EXPECT_EQ(family.displayText(ErnieError::missing("vae")).value_or(""), "missing vae");
  EXPECT_FALSE(family.displayText(std::runtime_error("other")).has_value());
}

}  // namespace
}  // namespace svimage
