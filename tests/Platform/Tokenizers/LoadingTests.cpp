// Loading a folder: what fails, with which error, in strict and lenient mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "Platform/Tokenizers/Tokenizer.h"
#include "tests/Platform/Tokenizers/TokenizerFolder.h"

using platform::tokenizers::Tokenizer;
using platform::tokenizers::TokenizerError;
using platform::tokenizers::TokenizerErrorKind;

namespace {

// A complete tokenizer small enough to trace by hand: "a" is 0, "b" is 1, "ab" is 2, the one merge
// joins "a" and "b", and the added token "<s>" is 3. The tests below change single keys of it, so
// ids expected there follow from these numbers.
nlohmann::json minimalTokenizer() {
  // Braces decide the JSON type here. A list made up of pairs that start with a string becomes an
  // object, so the extra level around the added token is what makes an array of one object. The
  // merges need explicit arrays, since {{"a", "b"}} would turn into the object {"a": "b"}.
  return {{"added_tokens", {{{"id", 3}, {"content", "<s>"}, {"special", true}, {"normalized", false}}}},
          {"normalizer", {{"type", "NFC"}}},
          {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
          {"post_processor", nullptr},
          {"decoder", {{"type", "ByteLevel"}}},
          {"model",
           {{"type", "BPE"},
            {"vocab", {{"a", 0}, {"b", 1}, {"ab", 2}}},
            {"merges", nlohmann::json::array({nlohmann::json::array({"a", "b"})})}}}};
}

// One way to spoil a folder, with the outcome of loading it in each mode. The change may edit the
// JSON in memory, which is written afterwards, or touch the folder directly.
struct Case {
  const char* name;
  // Changes the files of a complete, loadable folder.
  std::function<void(nlohmann::json& tokenizer, const TokenizerFolder& folder)> change;
  std::optional<TokenizerErrorKind> strict;   // none: loads
  std::optional<TokenizerErrorKind> lenient;  // none: loads
  const char* messagePart;                    // found in the strict error's message
};

// The order matters. The configuration is written before the change runs, so that a case can
// remove or overwrite it, and tokenizer.json after it, so that edits to the JSON reach the disk.
void writeFolder(const TokenizerFolder& folder, const Case& c) {
  nlohmann::json tokenizer = minimalTokenizer();
  folder.write("tokenizer_config.json", nlohmann::json{{"bos_token", "<s>"}});
  c.change(tokenizer, folder);
  // A case that sets the JSON to null keeps this write away, and tokenizer.json is then absent or
  // whatever the case itself put there.
  if (!tokenizer.is_null()) folder.write("tokenizer.json", tokenizer);
}

// Turns a load into a value that can be compared: no value when it succeeds, else the kind of the
// error. The message is set on failure and left as it was on success. An exception of another type
// passes through and fails the test.
std::optional<TokenizerErrorKind> loadError(const TokenizerFolder& folder, bool strict, std::string& message) {
  try {
    const auto tokenizer = Tokenizer::fromFolder(folder.path(), strict);
    EXPECT_TRUE(tokenizer);
    return std::nullopt;
  } catch (const TokenizerError& error) {
    message = error.what();
    return error.kind();
  }
}

}  // namespace

// Two groups of rows show the rule for lenient mode. An unknown type of normalizer, pre-tokenizer,
// post-processor or decoder stops a strict load but not a lenient one. An unknown model type, or a
// known part with bad content, stops both.
TEST(TokenizerLoading, FailuresNameTheFileAndTheProblem) {
  using K = TokenizerErrorKind;
  const auto none = std::optional<K>();
  const Case cases[] = {
      {"loads as it is", [](auto&, auto&) {}, none, none, ""},
      {"no tokenizer.json", [](auto& t, auto&) { t = nullptr; }, K::missingFile, K::missingFile, "tokenizer.json"},
      // A named pipe is refused at once, not waited on.
      {"tokenizer.json is a named pipe",
       [](auto& t, auto& f) {
         // Null keeps writeFolder from opening this path for writing afterwards. Opening a named
         // pipe for writing blocks until a reader comes, so the test would hang before it reached
         // the loader.
         t = nullptr;
         // The assertion returns from this lambda alone. The failure is recorded and the loop
         // still runs the load for this row.
         ASSERT_EQ(::mkfifo((f.path() / "tokenizer.json").c_str(), 0600), 0);
       },
       K::missingFile, K::missingFile, "tokenizer.json"},
      {"tokenizer_config.json is a named pipe",
       [](auto&, auto& f) {
         // writeFolder has already put a regular file here, and mkfifo fails on a path that
         // exists.
         std::filesystem::remove(f.path() / "tokenizer_config.json");
         ASSERT_EQ(::mkfifo((f.path() / "tokenizer_config.json").c_str(), 0600), 0);
       },
       K::missingFile, K::missingFile, "tokenizer_config.json"},
      {"tokenizer.json is not JSON",
       [](auto& t, auto& f) {
         t = nullptr;
         // The object is cut off after its first key, so the parser reaches the end of the file
         // while it still expects a value.
         f.write("tokenizer.json", std::string("{\"model\": "));
       },
       K::malformedJson, K::malformedJson, "tokenizer.json"},
      {"no tokenizer_config.json", [](auto&, auto& f) { std::filesystem::remove(f.path() / "tokenizer_config.json"); },
       K::missingFile, none, "tokenizer_config.json"},
      {"tokenizer_config.json is not JSON",
       [](auto&, auto& f) { f.write("tokenizer_config.json", std::string("{,}")); }, K::malformedJson, K::malformedJson,
       "tokenizer_config.json"},
      {"special_tokens_map.json is not JSON",
       [](auto&, auto& f) { f.write("special_tokens_map.json", std::string("[")); }, K::malformedJson, K::malformedJson,
       "special_tokens_map.json"},
      {"unknown normalizer",
       [](auto& t, auto&) {
         t["normalizer"] = {{"type", "BertNormalizer"}};
       },
       K::unsupportedType, none, "normalizer type \"BertNormalizer\""},
      {"unknown normalizer inside a sequence",
       [](auto& t, auto&) {
         // The first entry is a known type, so the error can come only from looking inside the
         // sequence, and the message has to name the inner type instead of "Sequence".
         t["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "NFC"}}, {{"type", "StripAccents"}}}}};
       },
       K::unsupportedType, none, "normalizer type \"StripAccents\""},
      {"unknown pre-tokenizer",
       [](auto& t, auto&) {
         t["pre_tokenizer"] = {{"type", "BertPreTokenizer"}};
       },
       K::unsupportedType, none, "pre-tokenizer type \"BertPreTokenizer\""},
      {"unknown post-processor",
       [](auto& t, auto&) {
         t["post_processor"] = {{"type", "RobertaProcessing"}};
       },
       K::unsupportedType, none, "post-processor type \"RobertaProcessing\""},
      {"unknown decoder",
       [](auto& t, auto&) {
         t["decoder"] = {{"type", "WordPiece"}};
       },
       K::unsupportedType, none, "decoder type \"WordPiece\""},
      {"unknown model", [](auto& t, auto&) { t["model"]["type"] = "Unigram"; }, K::unsupportedType, K::unsupportedType,
       "model type \"Unigram\""},
      {"no model", [](auto& t, auto&) { t.erase("model"); }, K::invalidContent, K::invalidContent, "model"},
      {"merge of unknown tokens", [](auto& t, auto&) { t["model"]["merges"] = nlohmann::json::array({"a c"}); },
       K::invalidContent, K::invalidContent, "\"a c\""},
      {"merge of one part",
       [](auto& t, auto&) { t["model"]["merges"] = nlohmann::json::array({nlohmann::json::array({"a"})}); },
       K::invalidContent, K::invalidContent, "merge"},
      {"vocabulary id that is not a number", [](auto& t, auto&) { t["model"]["vocab"]["c"] = "3"; }, K::invalidContent,
       K::invalidContent, "vocabulary"},
      {"negative vocabulary id", [](auto& t, auto&) { t["model"]["vocab"]["c"] = -4; }, K::invalidContent,
       K::invalidContent, "\"c\""},
      {"vocabulary id far beyond the others", [](auto& t, auto&) { t["model"]["vocab"]["c"] = 2000000000; },
       K::invalidContent, K::invalidContent, "2000000000"},
      {"vocabulary that is a list",
       [](auto& t, auto&) {
         // A list has no ids to go with its tokens. The vocabulary must be an object from token to
         // id.
         t["model"]["vocab"] = nlohmann::json::array({"a", "b"});
       },
       K::invalidContent, K::invalidContent, "vocab"},
      {"unknown token missing from the vocabulary", [](auto& t, auto&) { t["model"]["unk_token"] = "<unk>"; },
       K::invalidContent, K::invalidContent, "<unk>"},
      {"regular expression that does not compile",
       [](auto& t, auto&) {
         // The group is left open, so the pattern cannot compile. The type "Split" itself is
         // known, which is why lenient mode refuses this row too.
         t["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}};
       },
       K::invalidContent, K::invalidContent, "(a"},
      {"unknown split behavior",
       [](auto& t, auto&) {
         t["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", "a"}}}, {"behavior", "Sideways"}};
       },
       K::invalidContent, K::invalidContent, "Sideways"},
      {"template naming an undeclared token",
       [](auto& t, auto&) {
         // "<s>" is an added token of the file with id 3, yet that is not enough: the template has
         // no list of special tokens of its own that declares it.
         t["post_processor"] = {{"type", "TemplateProcessing"}, {"single", {{{"SpecialToken", {{"id", "<s>"}}}}}}};
       },
       K::invalidContent, K::invalidContent, "<s>"},
      {"added token without content",
       [](auto& t, auto&) {
         // An array with one object that has an id but no text to match.
         t["added_tokens"] = {{{"id", 5}}};
       },
       K::invalidContent, K::invalidContent, "added token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenizerFolder folder;
    writeFolder(folder, c);
    std::string message;
    // Strict runs first and fills the message that the checks below read.
    EXPECT_EQ(loadError(folder, true, message), c.strict);
    // The row that loads has no message to look at.
    if (c.strict) {
      EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
      // rfind from position 0 can match only at the start, so this checks a prefix: the message
      // opens with the general text of its error kind, and the details follow.
      EXPECT_EQ(message.rfind(platform::tokenizers::errorText(*c.strict), 0), 0u) << message;
    }
    std::string lenientMessage;
    // The same folder is loaded again, so the two results differ by the mode alone.
    EXPECT_EQ(loadError(folder, false, lenientMessage), c.lenient) << lenientMessage;
  }
}

TEST(TokenizerLoading, LenientModeLeavesOutWhatItDoesNotKnow) {
  TokenizerFolder folder;
  auto tokenizer = minimalTokenizer();
  tokenizer["decoder"] = {{"type", "CTC"}};
  // No tokenizer_config.json is written, which strict mode would refuse as a missing file. Lenient
  // mode has to get past both this and the unknown decoder.
  folder.write("tokenizer.json", tokenizer);
  const auto loaded = Tokenizer::fromFolder(folder.path(), false);
  // "ab" merges to 2, "<s>" is cut out as the added token 3, and "ba" stays 1, 0 because the one
  // merge needs "a" before "b".
  EXPECT_EQ(loaded->encode("ab<s>ba"), (std::vector<int32_t>{2, 3, 1, 0}));
  EXPECT_EQ(loaded->decode({2, 3}), "ab <s>");    // no decoder: tokens joined with spaces
  EXPECT_EQ(loaded->bosTokenId(), std::nullopt);  // no configuration file was read
}

// A template that is absent, does not parse or raises an error must not keep the tokenizer from
// loading. The error comes when the template is applied, with a kind of its own.
TEST(TokenizerLoading, ChatTemplatesRenderOrFailWithTheirOwnError) {
  struct Case {
    std::optional<std::string> chatTemplate;
    std::optional<std::vector<int32_t>> ids;  // none: refused
    bool inOwnFile = false;                   // "chat_template.jinja" instead of the configuration
  };
  // For the messages "ab" and "b" the second row renders "<s>ab<s>b", which encodes to 3, 2, 3, 1.
  // The last row has no bos_token in its template, so it renders "abb", which is 2, 1.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"{% for m in messages %}{{ bos_token + m.content }}{% endfor %}", std::vector<int32_t>{3, 2, 3, 1}},
      {"{% filter upper %}x{% endfilter %}", std::nullopt},             // does not parse: the load still succeeds
      {"{{ raise_exception('roles must alternate') }}", std::nullopt},  // fails while rendering
      {"{% for m in messages %}{{ m.content }}{% endfor %}", std::vector<int32_t>{2, 1}, true},
  };
  for (const auto& c : cases) {
    TokenizerFolder folder;
    folder.write("tokenizer.json", minimalTokenizer());
    nlohmann::json config = {{"bos_token", "<s>"}};
    if (c.chatTemplate && !c.inOwnFile) config["chat_template"] = *c.chatTemplate;
    if (c.chatTemplate && c.inOwnFile) folder.write("chat_template.jinja", *c.chatTemplate);
    folder.write("tokenizer_config.json", config);
    // This stands outside the try block on purpose of the check: a strict load that threw over a
    // broken template would fail the test here.
    const auto tokenizer = Tokenizer::fromFolder(folder.path(), true);
    const std::vector<platform::tokenizers::ChatMessage> messages = {{{"role", "user"}, {"content", "ab"}},
                                                                     {{"role", "assistant"}, {"content", "b"}}};
    try {
      const auto ids = tokenizer->applyChatTemplate(messages);
      // Where a refusal is expected, c.ids is empty and differs from any returned list, so a
      // template that renders by mistake is caught as well.
      EXPECT_EQ(std::optional(ids), c.ids) << c.chatTemplate.value_or("no template");
    } catch (const TokenizerError& error) {
      EXPECT_EQ(error.kind(), TokenizerErrorKind::unsupportedChatTemplate);
      // The counterpart of the check above: an error is right only for a row without expected ids.
      EXPECT_EQ(c.ids, std::nullopt) << error.what();
    }
  }
}
