#pragma once
// Typed reads and writes of the profiler records' JSON objects: a required key must be there
// with a value of its type; an optional one may be missing or null, but not of another type.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace mlxprofiler::json {

template <typename T>
std::optional<T> as(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) return static_cast<T>(v.get<double>());
  } else if constexpr (std::is_unsigned_v<T>) {
    if (v.is_number_unsigned()) return v.get<T>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<T>(v.get<int64_t>());
  } else {
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) return static_cast<T>(v.get<uint64_t>());
    if (v.is_number_integer()) return v.get<T>();
  }
  return std::nullopt;
}

template <typename T>
std::optional<T> required(const nlohmann::json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return as<T>(*it);
}

// False only for a value of the wrong type; a missing key or null leaves the field absent.
template <typename T>
bool optional(const nlohmann::json& o, const char* key, std::optional<T>& field) {
  field.reset();
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  field = as<T>(*it);
  return field.has_value();
}

template <typename T>
void putOptional(nlohmann::json& o, const char* key, const std::optional<T>& value) {
  if (value) o[key] = *value;
}

}  // namespace mlxprofiler::json
