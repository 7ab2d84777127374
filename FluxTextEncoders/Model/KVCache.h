#pragma once
// The text models' per-layer key/value cache is the array library's (in-place append, optional
// quantized storage); these are the names the models and generators know it by.
#include "Tensor/NN/KVCache.h"

namespace fluxtext {

using KVCache = tensor::nn::KVCache;
using KVCacheQuantizationConfig = tensor::nn::KVCacheQuantizationConfig;

}  // namespace fluxtext
