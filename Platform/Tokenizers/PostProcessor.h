#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Tokenizers/ComponentContext.h"

namespace platform::tokenizers {

// Adds the special tokens a single sequence is framed with (only when asked to).
class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual std::vector<int32_t> process(std::vector<int32_t> ids) const = 0;
};

// The post-processor a "post_processor" node describes; null for a JSON null or one that never
// changes ids (and, in lenient mode, for an unsupported type).
std::unique_ptr<PostProcessor> makePostProcessor(const nlohmann::json& node, const ComponentContext& context);

// Frames ids with a leading and/or trailing id (the configuration's add_bos_token/add_eos_token).
std::unique_ptr<PostProcessor> makeFraming(std::optional<int32_t> first, std::optional<int32_t> last);

}  // namespace platform::tokenizers
