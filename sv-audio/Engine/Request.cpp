#include "sv-audio/Engine/Request.h"

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonFields.h"

namespace svaudio {
namespace {

using nlohmann::json;
using platform::JsonFields;

constexpr auto strict = JsonFields::Rule::strict;

}  // namespace

std::optional<Request> Request::decode(const std::string& line) {
  const json object = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  try {
    Request r;
    auto op = JsonFields::text(object, "op", strict);
    if (!op) return std::nullopt;
    r.op = *op;
    r.id = JsonFields::text(object, "id", strict);
    r.in = JsonFields::text(object, "in", strict);
    r.pcm = JsonFields::text(object, "pcm", strict);
    r.lang = JsonFields::text(object, "lang", strict);
    r.text = JsonFields::text(object, "text", strict);
    r.voice = JsonFields::text(object, "voice", strict);
    r.speed = JsonFields::number(object, "speed", strict);
    r.out = JsonFields::text(object, "out", strict);
    if (const json* parts = JsonFields::member(object, "parts", strict)) {
      if (!parts->is_array()) return std::nullopt;
      std::vector<Part> list;
      for (const auto& part : *parts) {
        if (!part.is_object()) return std::nullopt;
        list.push_back(Part{JsonFields::text(part, "path", strict), JsonFields::number(part, "pause", strict)});
      }
      r.parts = std::move(list);
    }
    r.what = JsonFields::text(object, "what", strict);
    r.model = JsonFields::text(object, "model", strict);
    r.check = JsonFields::text(object, "check", strict);
    return r;
  } catch (const platform::JsonTypeMismatch&) {
    return std::nullopt;
  }
}

}  // namespace svaudio
