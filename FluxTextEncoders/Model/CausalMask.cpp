/*
 * Builds the attention mask by comparing query and key positions, then adds a padding term if an
 * attention mask is given.
 */
#include "FluxTextEncoders/Model/CausalMask.h"

#include <limits>

#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;

Array createCausalMask(int64_t seqLen, int64_t offset, const Array& attentionMask) {
  if (seqLen == 1 && attentionMask.isNull()) return Array();
  const Array rows = tensor::reshape(tensor::arange(0, double(seqLen), 1.0, tensor::float32), {seqLen, 1}) +
                     Array::scalar(double(offset), tensor::float32);
  const Array cols =
      tensor::reshape(tensor::arange(0, double(seqLen + offset), 1.0, tensor::float32), {1, seqLen + offset});
  // With seqLen 2 and offset 1 the rows are positions 1 and 2 and the columns 0 to 2, giving [0,
  // 0, −∞] and [0, 0, 0].
  const Array causal =
      tensor::reshape(tensor::where(cols <= rows, Array::scalar(0.0, tensor::float32),
                                    Array::scalar(-std::numeric_limits<double>::infinity(), tensor::float32)),
                      {1, 1, seqLen, seqLen + offset});
  if (attentionMask.isNull()) return causal;
  const Array pad = tensor::where(tensor::equal(attentionMask, Array::scalar(1, tensor::int32)),
                                  Array::scalar(0.0, tensor::float32), Array::scalar(-1e9, tensor::float32));
  // Each batch row's padding broadcasts over all queries, so the attention mask must cover offset
  // + seqLen keys.
  return causal + tensor::reshape(pad, {attentionMask.shape(0), 1, 1, attentionMask.shape(1)});
}

}  // namespace fluxtext
