#pragma once
// What the loader's tests share: the loader with its errors, the tiny networks and their
// checkpoints, the lines a load prints, and the short names the tests use them by.
#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Flux2Core/Loading/Flux2WeightLoaderError.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "tests/Flux2Core/Loading/CheckpointWriters.h"
#include "tests/Flux2Core/Loading/LogLines.h"

namespace flux2::loadingtest {

using tensor::Array;
using testing::countWith;
using testing::hasLine;
using testing::logLines;
using Weights = Flux2WeightLoader::Weights;

}  // namespace flux2::loadingtest
