#include "sv-audio/Engine/Request.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace svaudio {
namespace {

using nlohmann::json;

struct Undecodable {};

std::optional<std::string> textAt(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw Undecodable{};
  return found->get<std::string>();
}

std::optional<double> number(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_number()) throw Undecodable{};
  const double value = found->get<double>();
  if (!std::isfinite(value)) throw Undecodable{};
  return value;
}

}  // namespace

std::optional<Request> Request::decode(const std::string& line) {
  json object;
  try {
    object = json::parse(line);
  } catch (...) {
    return std::nullopt;
  }
  if (!object.is_object()) return std::nullopt;
  try {
    Request r;
    auto op = textAt(object, "op");
    if (!op) return std::nullopt;
    r.op = *op;
    r.id = textAt(object, "id");
    r.in = textAt(object, "in");
    r.pcm = textAt(object, "pcm");
    r.lang = textAt(object, "lang");
    r.text = textAt(object, "text");
    r.voice = textAt(object, "voice");
    r.speed = number(object, "speed");
    r.out = textAt(object, "out");
    if (auto parts = object.find("parts"); parts != object.end() && !parts->is_null()) {
      if (!parts->is_array()) return std::nullopt;
      std::vector<Part> list;
      for (const auto& part : *parts) {
        if (!part.is_object()) return std::nullopt;
        list.push_back(Part{textAt(part, "path"), number(part, "pause")});
      }
      r.parts = std::move(list);
    }
    r.what = textAt(object, "what");
    r.model = textAt(object, "model");
    r.check = textAt(object, "check");
    return r;
  } catch (const Undecodable&) {
    return std::nullopt;
  }
}

}  // namespace svaudio
