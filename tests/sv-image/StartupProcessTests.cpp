// Start-up of the engine process: configuration refusals, --version, family checks and the
// private event channel.
#include "tests/sv-image/EngineProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using nlohmann::json;
using svimage::testing::EngineProcess;

namespace {

// Compared byte for byte with what the engine prints, so the key order and the escaped slash count
// too. Raw literals leave \x escapes untouched, which is why the UTF-8 bytes of the ellipsis stand
// in an ordinary literal between two raw ones.
const std::string configHint =
    R"({"code":"bad_config","event":"error","message":"--config needs {\"models_dir\":\"\/abs\",)"
    "\xE2\x80\xA6"
    R"(}"})";

// One run of the engine and what it must leave behind. Because expectedLines is the whole standard
// output, a case also fails on an extra line, not just on a wrong one.
struct StartupCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> expectedLines;  // the whole standard output
  int exitCode;
  // Left empty, it skips the check of standard error, so a case such as configBareString fixes
  // only the event and the exit code.
  std::string errorLine = {};  // a line standard error holds, when given
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in
// failures; without it the report would show the raw bytes of the struct.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class StartupTest : public ::testing::TestWithParam<StartupCase> {};

// The input is closed before anything is read, so a run that wrongly gets past its checks meets
// end of input instead of waiting for a request. Standard error is looked at last, after the exit
// code.
TEST_P(StartupTest, WritesOneEventAndExits) {
  const auto& param = GetParam();
  EngineProcess engine(SV_IMAGE_PATH, param.arguments);
  engine.closeInput();
  EXPECT_EQ(engine.readRest(), param.expectedLines);
  EXPECT_EQ(engine.wait(), param.exitCode);
  if (!param.errorLine.empty()) {
    // The added newlines make the search match whole lines only: the one in front lets the very
    // first line match, and the one behind the expected text rejects a line that merely begins
    // with it. Other lines may stand around it.
    EXPECT_NE(("\n" + engine.errorOutput()).find("\n" + param.errorLine + "\n"), std::string::npos)
        << engine.errorOutput();
  }
}

// What standard error says of a configuration refused: the reason, then where the keys are listed.
std::string refusal(const std::string& reason, const std::string& more = "") {
  // What more holds lands inside the closing parenthesis: versionNeedsConfig ends in "lists the
  // keys; --version too answers only after one)".
  return "[sv-image] bad configuration: " + reason + " (sv-image --help lists the keys" + more + ")";
}
// Shared by the refusals in which no configuration value was given at all, either because --config
// is absent or because nothing follows it.
const std::string inlineConfig = "it takes the configuration inline, such as --config '{\"models_dir\":\"/abs/models\"}'";

// Also compared byte for byte, with each middle dot spelled as its two UTF-8 bytes. A change to
// any version in the engine's answer has to be made here as well.
const std::string version = R"({"event":"version","version":"sv-image 1 )"
                            "\xC2\xB7"
                            R"( Veltrane 3.2.0 )"
                            "\xC2\xB7"
                            R"( ernie-image-turbo 0.24.0"})";

// Together the cases pin the order of the checks: the first --config is judged before --version is
// answered, and --version is answered before the family is looked at, so family "nope" still exits
// with 0. The last argument turns each case name into part of the test name, so names must be
// unique and hold only letters, digits and underscores. Messages that contain a parenthesis
// followed by a quote need the R"j( delimiter, or the literal would end early.
INSTANTIATE_TEST_SUITE_P(
    RealEngine, StartupTest,
    ::testing::Values(
        StartupCase{"noArguments", {}, {configHint}, 2, refusal("no --config; " + inlineConfig)},
        // A user's -h is no option of the engine's: the refusal points at --help.
        StartupCase{"shortHelp", {"-h"}, {configHint}, 2, refusal("no --config; " + inlineConfig)},
        StartupCase{"configLast", {"--config"}, {configHint}, 2, refusal("--config is the last argument; " + inlineConfig)},
        StartupCase{"configArray",
                    {"--config", R"([{"models_dir":"/m"}])"},
                    {configHint},
                    2,
                    refusal("the configuration is an array; it takes an object such as {\"models_dir\":\"/abs/models\"}")},
        StartupCase{"configBareString", {"--config", R"("/m")"}, {configHint}, 2},
        StartupCase{"configNotJson",
                    {"--config", "models_dir=/m"},
                    {configHint},
                    2,
                    refusal("the configuration is not JSON; it takes an object such as {\"models_dir\":\"/abs/models\"}")},
        StartupCase{"relativeModels",
                    {"--config", R"({"models_dir":"rel"})"},
                    {configHint},
                    2,
                    refusal("\"models_dir\" is \"rel\", not an absolute path; it takes one that starts with \"/\"")},
        StartupCase{"emptyModels", {"--config", R"({"models_dir":""})"}, {configHint}, 2},
        StartupCase{"noModels",
                    {"--config", R"({"family":"ernie-image-turbo"})"},
                    {configHint},
                    2,
                    refusal("the configuration has no \"models_dir\"; it takes the absolute path of the models folder")},
        StartupCase{"modelsNotText",
                    {"--config", R"({"models_dir":5})"},
                    {configHint},
                    2,
                    refusal("\"models_dir\" is a number; it takes the absolute path of the models folder")},
        // A key misspelt is named with the one it stands for, also in a configuration then refused.
        StartupCase{"misspeltModels",
                    {"--config", R"({"model_dir":"/m"})"},
                    {configHint},
                    2,
                    "[sv-image] unknown key \"model_dir\" in the configuration, ignored: did you mean \"models_dir\"?"},
        StartupCase{"versionNeedsConfig",
                    {"--version"},
                    {configHint},
                    2,
                    refusal("no --config; " + inlineConfig, "; --version too answers only after one")},
        StartupCase{"versionBadConfig", {"--version", "--config", "[]"}, {configHint}, 2},
        StartupCase{"versionWithoutModelsFolder",
                    {"--config", R"({"models_dir":"/nonexistent/models","family":"nope"})", "--version"},
                    {version},
                    0},
        StartupCase{
            "firstConfigCounts", {"--config", R"({"models_dir":"/m"})", "--config", "[]", "--version"}, {version}, 0},
        StartupCase{"firstConfigCountsBad",
                    {"--config", "[]", "--config", R"({"models_dir":"/m"})", "--version"},
                    {configHint},
                    2},
        StartupCase{"flagsCaseSensitive",
                    {"--config", R"({"models_dir":"/m","family":"x"})", "--VERSION"},
                    {R"j({"code":"bad_config","event":"error","message":"config(\"unknown family x\")"})j"},
                    2},
        StartupCase{
            "unknownFamily",
            {"--config", R"({"models_dir":"/m","family":"FLUX2-KLEIN-4B"})"},
            {R"j({"code":"bad_config","event":"error","message":"config(\"unknown family FLUX2-KLEIN-4B\")"})j"},
            2,
            "[sv-image] family \"FLUX2-KLEIN-4B\" is not one of: flux2-klein-4b, ernie-image-turbo"},
        StartupCase{"familyQuoted",
                    {"--config", R"({"models_dir":"/m","family":"a\"b\\c"})"},
                    {R"j({"code":"bad_config","event":"error","message":"config(\"unknown family a\\\"b\\\\c\")"})j"},
                    2}),
    [](const auto& info) { return std::string(info.param.name); });

// With no makers registered, a family name the engine knows is still refused with bad_config and
// code 2, but in other words than an unknown name gets.
TEST(StartupFamilies, FamiliesNotInTheBuildFailWithConfig) {
  for (const std::string family : {"flux2-klein-4b", "ernie-image-turbo"}) {
    // The family is spliced between two literals, giving for instance
    // {"models_dir":"/m","family":"ernie-image-turbo"}.
    EngineProcess engine(SV_IMAGE_TESTBED_PATH, {"--config", R"({"models_dir":"/m","family":")" + family + "\"}"},
                         {{"SV_TESTBED_NO_FAMILIES", "1"}});
    engine.closeInput();
    const auto lines = engine.readRest();
    // Must stop the test here, since lines[0] below would read past an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    // Parsed before comparing, so unlike in the table above the order of the keys does not matter.
    EXPECT_EQ(json::parse(lines[0]),
              (json{{"event", "error"},
                    {"code", "bad_config"},
                    {"message", "config(\"family " + family + " is not available in this build yet\")"}}));
    EXPECT_EQ(engine.wait(), 2);
  }
}

// The testbed splits the variable at its commas and hands back three items; the event must list
// them in the same order, joined with a comma and a space. Code 3 sets absent models apart from a
// refused configuration, which ends with 2.
TEST(StartupFamilies, MissingModelItemsEndStartUpWithCodeThree) {
  EngineProcess engine(SV_IMAGE_TESTBED_PATH, {"--config", R"({"models_dir":"/m","family":"ernie-image-turbo"})"},
                       {{"SV_TESTBED_MISSING", "transformer,text_encoder,vae"}});
  engine.closeInput();
  EXPECT_EQ(engine.readRest(),
            std::vector<std::string>{
                R"({"code":"missing_models","event":"error","message":"transformer, text_encoder, vae"})"});
  EXPECT_EQ(engine.wait(), 3);
  // Where each part was looked for goes to standard error.
  EXPECT_EQ(engine.errorOutput(),
            "[sv-image] ERNIE-Image-Turbo part not found: /m/transformer\n"
            "[sv-image] ERNIE-Image-Turbo part not found: /m/text_encoder\n"
            "[sv-image] ERNIE-Image-Turbo part not found: /m/vae\n");
}

// Reaching ready shows that neither value is checked for this family. The event is read while the
// input is still open; closing it afterwards must end the engine with code 0 and no further line.
TEST(StartupFamilies, ErnieFamilyIgnoresFluxOnlySettings) {
  EngineProcess engine(
      SV_IMAGE_TESTBED_PATH,
      {"--config", R"({"models_dir":"/m","family":"ernie-image-turbo","transformer_quant":"none","vae":"x"})"});
  const auto ready = engine.readEvent();
  EXPECT_EQ(ready["event"], "ready");
  engine.closeInput();
  EXPECT_TRUE(engine.readRest().empty());
  EXPECT_EQ(engine.wait(), 0);
}

TEST(StartupReady, ReportsBuildTimeAndMemory) {
  EngineProcess engine(SV_IMAGE_TESTBED_PATH, {"--config", R"({"models_dir":"/m"})"});
  const auto ready = engine.readEvent();
  // Indexing a json value that is not an object throws, so the test ends here with a clear failure
  // instead.
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(ready["event"], "ready");
  EXPECT_TRUE(ready["ms"].is_number());
  EXPECT_GE(ready["ms"].get<double>(), 0.0);
  EXPECT_TRUE(ready["footprint"].is_number_unsigned());
  EXPECT_GT(ready["footprint"].get<uint64_t>(), 0u);
  EXPECT_GE(ready["peak"].get<uint64_t>(), ready["footprint"].get<uint64_t>());
  // Exactly event, ms, footprint and peak: a field added to the event fails here until the test
  // knows it.
  EXPECT_EQ(ready.size(), 4u);
  // The input stays open, so it is the request itself that ends the engine.
  engine.send(R"({"op":"quit"})");
  EXPECT_TRUE(engine.readRest().empty());
  EXPECT_EQ(engine.wait(), 0);
}

// The test pipeline writes its log line to standard output, yet the line is expected on standard
// error and never among the events. This holds only while the engine keeps its event channel apart
// from the ordinary standard output.
TEST(StartupLog, LibraryLogOnlyWithVerboseAndNeverOnTheEventStream) {
  for (const bool verbose : {false, true}) {
    std::vector<std::string> arguments = {"--config", R"({"models_dir":"/m"})"};
    if (verbose) arguments.push_back("--verbose");
    EngineProcess engine(SV_IMAGE_TESTBED_PATH, arguments);
    EXPECT_EQ(engine.readEvent()["event"], "ready");
    // The process id keeps test processes running at the same time from sharing one image file.
    const std::string out = ::testing::TempDir() + "log-error-" + std::to_string(::getpid()) + ".png";
    engine.send(nlohmann::json{{"op", "gen"}, {"prompt", "log-error"}, {"out", out}, {"width", 8}, {"height", 8}}.dump());
    engine.closeInput();
    for (const auto& line : engine.readRest()) EXPECT_EQ(line.find("Flux2"), std::string::npos) << line;
    EXPECT_EQ(engine.wait(), 0);
    // Checks both directions at once: the line must be there with --verbose and must be absent
    // without it.
    EXPECT_EQ(engine.errorOutput().find("[Flux2:E] test error line") != std::string::npos, verbose);
    std::filesystem::remove(out);
  }
}

}  // namespace
