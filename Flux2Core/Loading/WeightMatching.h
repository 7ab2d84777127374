#pragma once
// Matching a mapped weight dictionary against a network's parameters before anything is assigned.

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Tensor/NN/FillCheck.h"

namespace flux2::weightmatching {

using Weights = Flux2WeightLoader::Weights;

struct Match {
  Weights update;  // entries whose key is a parameter of the network
  size_t missing = 0;
};

// Splits `mapped` into the entries the network has and the others, logging the first ten others
// as `warningPrefix` + key and the rest as one "... and N more <what>" line. Keys for which
// `skip` holds count as neither.
Match match(const Weights& mapped, const Weights& modelKeys, const std::string& warningPrefix, const std::string& what,
            const std::function<bool(const std::string&)>& skip = {});

// Throws tensor::TensorError::update listing every entry whose shape differs from the parameter's, or
// Flux2WeightLoaderError::weightMismatch for a tensor that is not floating-point where the
// parameter is. Entries in `origins` are told under the file's name and in its axis order.
void checkShapesAndTypes(const Weights& update, const Weights& modelKeys,
                         const tensor::nn::WeightOrigins& origins = {});

// Throws Flux2Error::weightLoadingFailed naming the first parameter of `modelKeys` that `update`
// leaves unfilled (`component` says whose), but those `mayStay` names: a network on its start
// values draws noise.
void requireComplete(const Weights& update, const Weights& modelKeys, const std::string& component,
                     const tensor::nn::FillCheck::MayStay& mayStay = {});

// The transformer's verbose summary of its parameter keys.
void logTransformerKeys(const Weights& modelKeys);
// The first ten applied weights with shape and element type, then the "Applied" line.
using AppliedWeights = std::map<std::string, std::pair<tensor::Shape, tensor::Dtype>>;
void logAppliedTransformerWeights(const AppliedWeights& applied, size_t missing);
void logAppliedTransformerWeights(const Weights& update, size_t missing);

}  // namespace flux2::weightmatching
