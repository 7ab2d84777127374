/*
 * Pins how the typed getters of JsonFields treat a key that is absent, null or of another type, by
 * reading one shared object under two rules. Without a rule argument a mismatch gives an empty
 * optional; with Rule::strict it throws a JsonError that carries the kind and the key, while null
 * and a missing key still read as empty. The object is const, so the tests do not depend on their
 * order.
 */
#include "Platform/Json/JsonFields.h"

#include <gtest/gtest.h>

#include "tests/Support/ThrownError.h"

using platform::JsonError;
using platform::JsonFields;
using Rule = JsonFields::Rule;
using nlohmann::json;

namespace {

// One object read under both rules: absent keys and null, right and wrong types.
const json object = json::parse(R"({"s":"x","b":true,"i":8,"f":8.0,"h":8.5,"n":null,"big":18446744073709551615})");

TEST(JsonFields, LenientReadsWrongTypesAsAbsent) {
  EXPECT_EQ(JsonFields::text(object, "s"), "x");
  EXPECT_EQ(JsonFields::text(object, "i"), std::nullopt);
  EXPECT_EQ(JsonFields::text(object, "n"), std::nullopt);
  EXPECT_EQ(JsonFields::boolean(object, "b"), true);
  EXPECT_EQ(JsonFields::boolean(object, "i"), std::nullopt);
  EXPECT_EQ(JsonFields::wholeNumber(object, "i"), 8);
  // 8.0 is parsed as a floating-point value but has no fraction, so it counts as whole; 8.5 does
  // not.
  EXPECT_EQ(JsonFields::wholeNumber(object, "f"), 8);
  EXPECT_EQ(JsonFields::wholeNumber(object, "h"), std::nullopt);
  // 2^64 - 1 lies beyond the signed 64-bit range: the result is empty, not a wrapped -1.
  EXPECT_EQ(JsonFields::wholeNumber(object, "big"), std::nullopt);
  EXPECT_EQ(JsonFields::number(object, "h"), 8.5);
  EXPECT_EQ(JsonFields::float32(object, "b"), std::nullopt);
  // An array has no keys, so it reads like an object without the key.
  EXPECT_EQ(JsonFields::text(json::array(), "s"), std::nullopt);
}

TEST(JsonFields, StrictReadsNullAsAbsentAndRefusesWrongTypes) {
  EXPECT_EQ(JsonFields::text(object, "s", Rule::strict), "x");
  EXPECT_EQ(JsonFields::text(object, "n", Rule::strict), std::nullopt);
  EXPECT_EQ(JsonFields::text(object, "missing", Rule::strict), std::nullopt);
  EXPECT_EQ(JsonFields::number(object, "i", Rule::strict), 8.0);
  try {
    JsonFields::text(object, "i", Rule::strict);
    // Reached only when the strict read returns; without it a getter that no longer throws would
    // pass.
    ADD_FAILURE();
  } catch (const JsonError& error) {
    EXPECT_EQ(error.kind(), JsonError::Kind::typeMismatch);
    EXPECT_EQ(error.key(), "i");
    EXPECT_STREQ(error.what(), "Type mismatch for key \"i\": expected a string");
  }
  EXPECT_EQ(testsupport::thrownKind<JsonError>([&] { JsonFields::wholeNumber(object, "h", Rule::strict); }),
            JsonError::Kind::typeMismatch);
  EXPECT_EQ(testsupport::thrownKind<JsonError>([&] { JsonFields::boolean(object, "s", Rule::strict); }),
            JsonError::Kind::typeMismatch);
  EXPECT_EQ(testsupport::thrownKind<JsonError>([&] { JsonFields::number(object, "s", Rule::strict); }),
            JsonError::Kind::typeMismatch);
}

}  // namespace
