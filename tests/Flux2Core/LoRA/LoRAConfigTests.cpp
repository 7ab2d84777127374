/*
 * Checks how an adapter configuration is read from JSON, written back, and turned into derived
 * values. The reading test passes small documents through a file and load, separating absent,
 * null, zero and empty fields from values of the wrong kind. The writing test saves, inspects the
 * raw text and loads the same file again, so key order, number format and round trip are covered
 * together. The last test needs no files and checks names, model identifiers, memory size and
 * equality.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Flux2Core/LoRA/LoRAConfig.h"
#include "Flux2Core/LoRA/LoRAInfo.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "tests/Flux2Core/Loading/CheckpointWriters.h"
#include "tests/FluxTextEncoders/DecodingFailure.h"

namespace flux2 {
namespace {

std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

LoRAConfig loadText(const std::filesystem::path& dir, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before load opens it. Each call overwrites the document of the one before.
  std::ofstream(dir / "lora.json") << text;
  return LoRAConfig::load((dir / "lora.json").string());
}

TEST(LoRAConfigRecords, ReadingTakesOptionalFieldsAndRefusesWrongKinds) {
  auto dir = testing::freshDir("lora-config");
  auto only = loadText(dir, R"({"filePath": "/loras/a.safetensors", "other": 1})");
  EXPECT_EQ(only.filePath, "/loras/a.safetensors");
  EXPECT_FALSE(only.scale || only.activationKeyword || only.schedulerOverrides);
  EXPECT_EQ(only.effectiveScale(), 1.0f);

  // An explicit null reads the same as a missing field.
  auto nullScale = loadText(dir, R"({"filePath": "a", "scale": null})");
  EXPECT_FALSE(nullScale.scale);
  // Zero is a real setting: effectiveScale must return 0, not the 1.0 used when no scale is given.
  auto zero = loadText(dir, R"({"filePath": "a", "scale": 0, "activationKeyword": "ink"})");
  EXPECT_EQ(zero.scale, 0.0f);
  EXPECT_EQ(zero.effectiveScale(), 0.0f);
  EXPECT_EQ(zero.activationKeyword, "ink");

  // An empty object still yields an overrides record, just one that overrides nothing.
  auto empty = loadText(dir, R"({"filePath": "a", "schedulerOverrides": {}})");
  ASSERT_TRUE(empty.schedulerOverrides);
  EXPECT_FALSE(empty.schedulerOverrides->hasOverrides());
  // A list counts as an override even when it is empty, while the unknown key x is ignored.
  auto sigmas = loadText(dir, R"({"filePath": "a", "schedulerOverrides": {"customSigmas": [], "x": 2}})");
  EXPECT_TRUE(sigmas.schedulerOverrides->hasOverrides());
  auto steps = loadText(dir, R"({"filePath": "a", "schedulerOverrides": {"numSteps": 20, "guidance": 3.5,
                                  "customSigmas": [1, 0.5]}})");
  EXPECT_EQ(steps.schedulerOverrides->numSteps, 20);
  EXPECT_EQ(steps.schedulerOverrides->customSigmas, (std::vector<float>{1.0f, 0.5f}));

  // Besides missing or mistyped fields, this covers numbers that do not fit: 1e40 exceeds the
  // largest float, about 3.4e38, and 20.5 is no whole step count.
  for (const char* bad :
       {R"({"scale": 1})", R"({"filePath": null})", R"({"filePath": 3})", R"({"filePath": "a", "scale": "big"})",
        R"({"filePath": "a", "scale": 1e40})", R"({"filePath": "a", "schedulerOverrides": {"numSteps": 20.5}})",
        R"({"filePath": "a", "schedulerOverrides": {"customSigmas": [1, "x"]}})",
        R"({"filePath": "a", "schedulerOverrides": 4})", "not json", "[1]"}) {
    EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] { loadText(dir, bad); })) << bad;
  }
  EXPECT_TRUE(fluxtext::testfiles::failsToDecode([&] { LoRAConfig::load((dir / "absent.json").string()); }));
}

TEST(LoRAConfigRecords, WritingSortsKeysLeavesAbsentFieldsOutAndReadsBack) {
  auto dir = testing::freshDir("lora-config-save");
  const auto file = (dir / "out.json").string();
  LoRAConfig{"/loras/a.safetensors"}.save(file);
  // Equality with a one-key object shows that unset fields are left out, not written as null.
  EXPECT_EQ(nlohmann::json::parse(readText(file)), nlohmann::json({{"filePath", "/loras/a.safetensors"}}));

  LoRAConfig full{"/l/b.safetensors", 1.1f, "retro", SchedulerOverrides{std::vector<float>{1.0f, 0.25f}, 8, 3.5f}};
  full.save(file);
  const std::string text = readText(file);
  EXPECT_LT(text.find("activationKeyword"), text.find("filePath"));
  EXPECT_LT(text.find("customSigmas"), text.find("guidance"));
  EXPECT_LT(text.find("guidance"), text.find("numSteps"));
  // 1.1f must be printed in its short form, not widened to a double such as 1.10000002. The comma
  // follows because schedulerOverrides sorts after scale.
  EXPECT_NE(text.find("1.1,"), std::string::npos) << text;
  EXPECT_NE(text.find('\n'), std::string::npos);
  LoRAConfig back = LoRAConfig::load(file);
  EXPECT_EQ(back.filePath, full.filePath);
  EXPECT_EQ(back.scale, full.scale);
  EXPECT_EQ(back.activationKeyword, full.activationKeyword);
  EXPECT_EQ(back.schedulerOverrides, full.schedulerOverrides);

  // JSON has no infinity or NaN. The refusal must come before the file is touched, so the text
  // saved earlier is still there afterwards.
  for (float bad : {INFINITY, NAN}) {
    LoRAConfig c{"x", bad};
    EXPECT_THROW(c.save(file), std::invalid_argument);
    EXPECT_EQ(readText(file), text);
  }
  EXPECT_THROW(full.save((dir / "missing" / "x.json").string()), std::filesystem::filesystem_error);
}

TEST(LoRAConfigRecords, DerivedValues) {
  // Just the last extension is dropped, so style.final.safetensors keeps its inner dot, and a
  // leading dot belongs to the name.
  const std::pair<const char*, const char*> names[] = {{"/loras/ink_style.safetensors", "ink_style"},
                                                       {"/loras/style.final.safetensors", "style.final"},
                                                       {"/loras/plain", "plain"},
                                                       {"relative/.hidden", ".hidden"}};
  for (const auto& [path, name] : names) EXPECT_EQ(LoRAConfig{path}.name(), name);

  EXPECT_EQ(LoRAInfo::TargetModel::fromRawValue("dev"), LoRAInfo::TargetModel::dev);
  EXPECT_EQ(LoRAInfo::TargetModel::fromRawValue("klein-9b")->rawValue(), "klein-9b");
  EXPECT_FALSE(LoRAInfo::TargetModel::fromRawValue("Klein-4b"));
  EXPECT_FALSE(LoRAInfo::TargetModel::fromRawValue("klein-4B"));
  // 1 << 18 is 262144 parameters; at 4 bytes each that makes 1048576 bytes, exactly 1 MB.
  EXPECT_EQ((LoRAInfo{0, 0, 1 << 18}.memorySizeMB()), 1.0f);
  EXPECT_EQ((LoRAInfo{}.memorySizeMB()), 0.0f);

  SchedulerOverrides a{std::vector<float>{1, 0.5f}, std::nullopt, std::nullopt};
  SchedulerOverrides b = a;
  EXPECT_EQ(a, b);
  b.guidance = 3.5f;
  EXPECT_NE(a, b);
  EXPECT_FALSE(SchedulerOverrides{}.hasOverrides());
}

}  // namespace
}  // namespace flux2
