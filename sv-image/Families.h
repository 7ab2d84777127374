#pragma once

#include "sv-image/Config.h"
#include "sv-image/FamilyPipeline.h"

#include <functional>
#include <memory>

namespace svimage {

// Builds one family's pipeline from the configuration; fails with EngineError or the family's
// own errors. No model weights are read.
using FamilyMaker = std::function<std::unique_ptr<FamilyPipeline>(const Config&)>;

// The pipeline makers the engine chooses from by family. An empty maker means the family is not
// part of this build, and building an engine for it fails with a config error.
struct FamilyMakers {
  FamilyMaker klein;  // "flux2-klein-4b"
  FamilyMaker ernie;  // "ernie-image-turbo"

  // The families compiled into this program.
  static FamilyMakers builtIn();
};

// Implemented in sv-image/Ernie/ (over the ErnieImage library) when that folder is part of the
// build (the build then defines SV_HAVE_ERNIE_FAMILY). It builds the ERNIE pipeline from the configuration's ERNIE options
// (steps, vaeTile, keepTextEncoder, freeBetween as freeTransformerBeforeDecode, devCompute as
// the stream: "bf16", "bf16-matmuls", else reference; devDump, devLatents) and the models
// folder; the engine then reads its missing() list.
std::unique_ptr<FamilyPipeline> makeErnieFamily(const Config& cfg);

}  // namespace svimage
