/*
 * Writes a background transfer item as one JSON object and reads such text back. Reading is
 * strict: a missing required field or a field of the wrong type gives no item at all, so the event
 * handlers never act on a half-filled one. Unknown keys are ignored.
 */
#include "AudioCommon/Download/BackgroundTransferItem.h"

#include <nlohmann/json.hpp>

namespace audio {

std::string BackgroundTransferItem::encoded() const {
  nlohmann::json j{
      {"label", label}, {"destination", destination}, {"expectedSize", expectedSize}, {"chunkCount", chunkCount}};
  // Unset fields are left out rather than written as null, and decoded reads an absent key as
  // unset, so an item survives the round trip unchanged.
  if (sidecar) j["sidecar"] = *sidecar;
  if (chunkIndex) j["chunkIndex"] = *chunkIndex;
  if (rangeStart) j["rangeStart"] = *rangeStart;
  if (rangeEnd) j["rangeEnd"] = *rangeEnd;
  return j.dump();  // throws on text that is not UTF-8
}

std::optional<BackgroundTransferItem> BackgroundTransferItem::decoded(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so ends at the next check.
  const auto j = nlohmann::json::parse(*description, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> const nlohmann::json* {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? &*it : nullptr;
  };
  const auto integer = [&](const char* key) -> const nlohmann::json* {
    const auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? &*it : nullptr;
  };
  // False means present but not an integer, which rejects the whole item. A null counts as that,
  // an absent key does not.
  const auto optionalInteger = [&](const char* key, std::optional<int64_t>& out) {
    const auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!text("label") || !text("destination") || !integer("expectedSize") || !integer("chunkCount")) return std::nullopt;
  BackgroundTransferItem item;
  item.label = text("label")->get<std::string>();
  item.destination = text("destination")->get<std::string>();
  item.expectedSize = integer("expectedSize")->get<int64_t>();
  item.chunkCount = integer("chunkCount")->get<int64_t>();
  if (const auto it = j.find("sidecar"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    item.sidecar = it->get<std::string>();
  }
  if (!optionalInteger("chunkIndex", item.chunkIndex) || !optionalInteger("rangeStart", item.rangeStart) ||
      !optionalInteger("rangeEnd", item.rangeEnd))
    return std::nullopt;
  return item;
}

}  // namespace audio
