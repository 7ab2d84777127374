/*
 * Turns an already parsed JSON tree into the typed vocabulary and the optional id overrides. Each
 * struct has one table that pairs its JSON keys with its members, built on first use, and a shared
 * list helper applies such a table to the elements of an array. A check that fails here throws
 * before the result is returned, so a caller never sees a half-filled value.
 */
#include "FluxTextEncoders/Tokenizer/TekkenVocab.h"

#include "FluxTextEncoders/Configuration/ConfigFields.h"

namespace fluxtext {

namespace {

using Json = nlohmann::json;

// Each element is decoded from a fresh T{}, so nothing carries over from one entry to the next,
// and the output keeps the order of the file. `key` only names the list in the error.
template <typename T>
std::vector<T> decodeList(const Json& value, const std::string& key, const ConfigFields<T>& fields) {
  if (!value.is_array())
    throw DecodingError::typeMismatch(key, "Type mismatch for key \"" + key + "\": expected an array");
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(fields.decode(element, T{}));
  return out;
}

const ConfigFields<TekkenVocab::Config>& configFields() {
  using C = TekkenVocab::Config;
  // A function-local static is initialized once, even with concurrent callers, so the returned
  // reference stays valid after the call.
  static const auto fields = ConfigFields<C>()
                                 .required("pattern", &C::pattern)
                                 .required("num_vocab_tokens", &C::numVocabTokens)
                                 .required("default_vocab_size", &C::defaultVocabSize)
                                 .required("default_num_special_tokens", &C::defaultNumSpecialTokens)
                                 .required("version", &C::version);
  return fields;
}

const ConfigFields<TekkenVocab::Token>& tokenFields() {
  using C = TekkenVocab::Token;
  static const auto fields = ConfigFields<C>()
                                 .required("rank", &C::rank)
                                 .required("token_bytes", &C::tokenBytes)
                                 .optional("token_str", &C::tokenStr);
  return fields;
}

const ConfigFields<TekkenVocab::SpecialToken>& specialFields() {
  using C = TekkenVocab::SpecialToken;
  static const auto fields = ConfigFields<C>()
                                 .required("rank", &C::rank)
                                 .required("token_str", &C::tokenStr)
                                 .required("is_control", &C::isControl);
  return fields;
}

}  // namespace

TekkenVocab TekkenVocab::fromJson(const Json& value) {
  const auto& o = json::requireObject(value);
  TekkenVocab v;
  // An absent, null or non-object "config" throws here, before the vocabulary is looked at.
  v.config = configFields().decode(json::requireObjectKey(o, "config"), Config{});
  // Null is treated like an absent key and both give keyNotFound, while requireObjectKey above
  // reports a null as valueNotFound.
  if (!o.contains("vocab") || o.at("vocab").is_null())
    throw DecodingError::keyNotFound("vocab", "Missing key \"vocab\"");
  v.vocab = decodeList(o.at("vocab"), "vocab", tokenFields());
  // Absent or null leaves the optional without a value; an empty array gives a present but empty
  // list, so the two stay distinguishable.
  if (o.contains("special_tokens") && !o.at("special_tokens").is_null())
    v.specialTokens = decodeList(o.at("special_tokens"), "special_tokens", specialFields());
  // Equal sizes pass: 1000 against 1000 is accepted, 999 against 1000 throws.
  if (v.config.defaultVocabSize < v.config.defaultNumSpecialTokens)
    throw DecodingError::invalidValue("default_vocab_size",
                                      "\"default_vocab_size\" is smaller than \"default_num_special_tokens\"");
  return v;
}

TekkenGenerationIds TekkenGenerationIds::fromJson(const Json& value) {
  using C = TekkenGenerationIds;
  static const auto fields = ConfigFields<C>()
                                 .optional("bos_token_id", &C::bosTokenId)
                                 .optional("eos_token_id", &C::eosTokenId)
                                 .optional("pad_token_id", &C::padTokenId);
  return fields.decode(value, C{});
}

}  // namespace fluxtext
