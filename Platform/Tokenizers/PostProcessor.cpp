/*
 * Adds special token ids around an encoded sequence, as a JSON node or a pair of optional ids
 * prescribes. makePostProcessor checks the node while loading and resolves special token names to
 * ids, so that process only has to copy numbers. A Sequence node is built recursively, and its
 * steps pass the id vector along from one to the next. A null result from either factory means
 * that the ids need no processing.
 */
#include "Platform/Tokenizers/PostProcessor.h"

#include <optional>
#include <string>

namespace platform::tokenizers {

namespace {

// The "single" template: the sequence and the special tokens around it.
class TemplateProcessing : public PostProcessor {
 public:
  // One template item: the sequence itself (empty ids) or a special token's ids.
  struct Item {
    // When true, ids is ignored and the input sequence is copied in instead.
    bool sequence;
    std::vector<int32_t> ids;
  };
  explicit TemplateProcessing(std::vector<Item> items) : items_(std::move(items)) {}
  // Writes the items in template order: with the items {5}, sequence, {6}, the ids 1 2 become 5 1
  // 2 6.
  std::vector<int32_t> process(std::vector<int32_t> ids) const override {
    std::vector<int32_t> out;
    // This is an estimate; a special token with several ids can make out grow past it.
    out.reserve(ids.size() + items_.size());
    for (const auto& item : items_) {
      if (item.sequence)
        out.insert(out.end(), ids.begin(), ids.end());
      else
        out.insert(out.end(), item.ids.begin(), item.ids.end());
    }
    return out;
  }

 private:
  std::vector<Item> items_;
};

class Sequence : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}
  std::vector<int32_t> process(std::vector<int32_t> ids) const override {
    for (const auto& step : steps_) ids = step->process(std::move(ids));
    return ids;
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> steps_;
};

class Framing : public PostProcessor {
 public:
  Framing(std::optional<int32_t> first, std::optional<int32_t> last) : first_(first), last_(last) {}
  std::vector<int32_t> process(std::vector<int32_t> ids) const override {
    // Empty input is framed too and then consists of the framing ids alone.
    if (first_) ids.insert(ids.begin(), *first_);
    if (last_) ids.push_back(*last_);
    return ids;
  }

 private:
  std::optional<int32_t> first_, last_;
};

std::unique_ptr<PostProcessor> makeTemplate(const nlohmann::json& node, const ComponentContext& context) {
  const auto& single = context.array(node, "single");
  // Without a usable "special_tokens" object the map is empty: a template made of sequence items
  // still loads, while one that names a special token is rejected below.
  const nlohmann::json specials = node.contains("special_tokens") && node["special_tokens"].is_object()
                                      ? node["special_tokens"]
                                      : nlohmann::json::object();
  std::vector<TemplateProcessing::Item> items;
  for (const auto& piece : single) {
    if (piece.contains("Sequence")) {
      items.push_back({true, {}});
    } else if (piece.contains("SpecialToken") && piece["SpecialToken"].contains("id") &&
               piece["SpecialToken"]["id"].is_string()) {
      const std::string name = piece["SpecialToken"]["id"].get<std::string>();
      if (!specials.contains(name) || !specials[name].contains("ids") || !specials[name]["ids"].is_array())
        context.invalid("the template names the special token \"" + name + "\" without its ids");
      TemplateProcessing::Item item{false, {}};
      for (const auto& id : specials[name]["ids"]) {
        // The range is checked on 64 bits before the cast below narrows the id; 2147483648 is
        // rejected instead of wrapping to a negative id.
        if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > INT32_MAX)
          context.invalid("the special token \"" + name + "\" has an id that is not a valid number");
        item.ids.push_back(static_cast<int32_t>(id.get<int64_t>()));
      }
      items.push_back(std::move(item));
    } else {
      context.invalid("a template item is neither a sequence nor a special token: " + piece.dump());
    }
  }
  return std::make_unique<TemplateProcessing>(std::move(items));
}

}  // namespace

std::unique_ptr<PostProcessor> makePostProcessor(const nlohmann::json& node, const ComponentContext& context) {
  if (node.is_null()) return nullptr;
  const std::string type = context.typeOf(node, "post-processor");
  if (type == "TemplateProcessing") return makeTemplate(node, context);
  if (type == "ByteLevel") return nullptr;  // it only adjusts offsets, which this library does not report
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PostProcessor>> steps;
    // Children without any effect, such as ByteLevel, come back null and are skipped, so process
    // never meets a null step.
    for (const auto& child : context.array(node, "processors"))
      if (auto step = makePostProcessor(child, context)) steps.push_back(std::move(step));
    return std::make_unique<Sequence>(std::move(steps));
  }
  context.unsupported("post-processor", type);
  return nullptr;
}

std::unique_ptr<PostProcessor> makeFraming(std::optional<int32_t> first, std::optional<int32_t> last) {
  // With neither id there is nothing to add, so no object is made.
  if (!first && !last) return nullptr;
  return std::make_unique<Framing>(first, last);
}

}  // namespace platform::tokenizers
