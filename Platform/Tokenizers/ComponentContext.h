/*
 * Reads typed fields out of a JSON configuration node and turns a missing or mistyped one into a
 * TokenizerError that starts with the file name. The readers for optional fields return the
 * caller's fallback, while typeOf and array insist that the field is there.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "Platform/Tokenizers/TokenizerError.h"

namespace platform::tokenizers {

// Where a component is being read from and how strictly, so every failure names its file.
struct ComponentContext {
  std::string file;
  // Consulted only by unsupported(); invalid() throws in both modes.
  bool strict = true;

  [[noreturn]] void invalid(const std::string& problem) const {
    throw TokenizerError(TokenizerErrorKind::invalidContent, file + ": " + problem);
  }

  // Strict mode throws; lenient mode leaves the component out.
  void unsupported(const std::string& component, const std::string& type) const {
    // In lenient mode this returns normally, so the caller still has to produce a result without
    // the component.
    if (strict)
      throw TokenizerError(TokenizerErrorKind::unsupportedType, file + ": " + component + " type \"" + type + "\"");
  }

  std::string typeOf(const nlohmann::json& node, const std::string& component) const {
    if (!node.is_object() || !node.contains("type") || !node["type"].is_string())
      invalid(component + " without a \"type\"");
    return node["type"].get<std::string>();
  }

  std::string string(const nlohmann::json& node, const char* key, const std::string& fallback) const {
    // The contains test must come first, because operator[] on a const json object requires the
    // key to exist. An explicit null counts as absent.
    if (!node.contains(key) || node[key].is_null()) return fallback;
    if (!node[key].is_string()) invalid(std::string("\"") + key + "\" is not a string");
    return node[key].get<std::string>();
  }

  bool boolean(const nlohmann::json& node, const char* key, bool fallback) const {
    if (!node.contains(key) || node[key].is_null()) return fallback;
    if (!node[key].is_boolean()) invalid(std::string("\"") + key + "\" is not a boolean");
    return node[key].get<bool>();
  }

  // The reference points into node, so node must outlive its use.
  const nlohmann::json& array(const nlohmann::json& node, const char* key) const {
    if (!node.contains(key) || !node[key].is_array()) invalid(std::string("\"") + key + "\" is not a list");
    return node[key];
  }
};

}  // namespace platform::tokenizers
