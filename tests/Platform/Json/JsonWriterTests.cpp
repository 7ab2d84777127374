/*
 * Compares the exact text JsonWriter::write gives with a table of expected strings, then checks
 * that floats survive the trip through text and that values without a JSON form are refused. Whole
 * strings are compared, so a change in key order, spacing, escaping or number format fails a case.
 * Object keys come out in byte order at every depth the cases reach, whatever order they were
 * given in.
 */
#include "Platform/Json/JsonWriter.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

using nlohmann::json;
using platform::JsonWriter;

namespace {

struct WriteCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  json value;
  const char* expected;
};

class JsonWriterTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(JsonWriterTest, WritesCanonicalForm) { EXPECT_EQ(JsonWriter::write(GetParam().value), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonWriterTest,
    ::testing::Values(
        WriteCase{"sortedKeys", json{{"steps", 4}, {"step_count", 4}, {"event", "x"}},
                  R"({"event":"x","step_count":4,"steps":4})"},
        WriteCase{"nestedSorted",
                  json{{"b", json{{"z", 1}, {"a", 2}}}, {"a", json::array({3, json{{"y", 1}, {"x", 0}}})}},
                  R"({"a":[3,{"x":0,"y":1}],"b":{"a":2,"z":1}})"},
        WriteCase{"solidusEscaped", json{{"path", "/tmp/a.png"}}, R"({"path":"\/tmp\/a.png"})"},
        WriteCase{"controlEscapes", json("a\"b\\c\n\r\t\x01"), R"("a\"b\\c\n\r\t\u0001")"},
        WriteCase{"utf8Raw", json("\xC2\xB7 \xE2\x80\xA6 \xF0\x9F\x98\x80"),
                  "\"\xC2\xB7 \xE2\x80\xA6 \xF0\x9F\x98\x80\""},
        WriteCase{"integers",
                  json::array({0, -7, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()}),
                  "[0,-7,-9223372036854775808,18446744073709551615]"},
        WriteCase{"shortestFloats", json::array({0.1, 3.0, 1.5, 12.345678901234567, 1e300}),
                  "[0.1,3,1.5,12.345678901234567,1e+300]"},
        WriteCase{"literals", json::array({true, false, nullptr}), "[true,false,null]"},
        WriteCase{"empty", json::object(), "{}"},
        WriteCase{"byteOrderNotLocale", json{{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"a", 4}},
                  "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWriterRoundTrip, FloatsReadBackExactly) {
  // Includes both ends of the double range: 5e-324 is the smallest subnormal,
  // 1.7976931348623157e308 the largest finite value.
  for (const double value : {0.1, 1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308, -2.5}) {
    const std::string text = JsonWriter::write(json(value));
    // Equality is exact on purpose: a writer keeping six digits would turn 123456.789 into 123457
    // and fail here.
    EXPECT_EQ(json::parse(text).get<double>(), value) << text;
  }
}

TEST(JsonWriterRefusal, ThrowsForValuesWithoutJsonText) {
  EXPECT_THROW(JsonWriter::write(json("bad \xFF byte")), std::invalid_argument);
  EXPECT_THROW(JsonWriter::write(json("truncated \xE2\x80")), std::invalid_argument);
  // C0 AF would decode to 0x2F, the solidus, which UTF-8 allows only as a single byte.
  EXPECT_THROW(JsonWriter::write(json("overlong \xC0\xAF")), std::invalid_argument);
  EXPECT_THROW(JsonWriter::write(json("surrogate \xED\xA0\x80")), std::invalid_argument);
  EXPECT_THROW(JsonWriter::write(json{{"k", std::numeric_limits<double>::infinity()}}), std::invalid_argument);
  EXPECT_THROW(JsonWriter::write(json(std::nan(""))), std::invalid_argument);
  // Keys go through the same check as string values.
  EXPECT_THROW(JsonWriter::write(json{{"bad\xFF", 1}}), std::invalid_argument);
}

}  // namespace
