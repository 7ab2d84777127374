/*
 * Writes the chat markup for the Qwen models by hand and runs it through the shared generation
 * loop. Both generators meet in one template, which binds model and tokenizer to the loop and can
 * clean the finished text. With thinking off, a " /no_think" marker goes into the user's turn and
 * empty think blocks are removed from the result. That cleaning happens after the loop, so
 * streamed pieces arrive as decoded and can differ from the returned text.
 */
#include "FluxTextEncoders/Generation/QwenGenerators.h"

#include "FluxTextEncoders/Generation/GenerationLoop.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Platform/Tokenizers/UnicodeRegex.h"

namespace fluxtext {

namespace {

const std::string defaultSystem = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n";
const std::string assistantHeader = "<|im_start|>assistant\n";

bool isQwenStop(int32_t id) { return id == 151643 || id == 151645; }

// Fits any model type offering createCache and nextTokenLogits with these arguments. The closures
// capture by reference, which holds because the loop completes before this returns. The window is
// a separate argument because one caller passes a fixed number.
template <typename Model>
GenerationResult runQwen(const std::shared_ptr<Model>& model, const QwenTokenizer& tokenizer, const std::string& text,
                         const GenerateParameters& parameters, int64_t window, bool cleanThinking,
                         const TokenCallback& onToken) {
  const GenerationLoop::Model stepper{[&model] { return model->createCache(); },
                                      [&model](const tensor::Array& ids, std::vector<tensor::nn::KVCache>* cache) {
                                        return model->nextTokenLogits(ids, cache);
                                      }};
  // The closing false keeps these runs out of the profiler's phases.
  const GenerationLoop::Prompt prompt{[&] { return tokenizer->encode(text); }, isQwenStop,
                                      [&tokenizer](const std::vector<int32_t>& ids) { return tokenizer->decode(ids); },
                                      window, false};
  GenerationResult result = GenerationLoop::run(stepper, prompt, parameters, onToken);
  // Only the text changes: the token list, count and speed still include the removed block.
  if (cleanThinking) result.text = Qwen3Generator::withoutEmptyThinking(result.text);
  return result;
}

}  // namespace

Qwen3Generator::Qwen3Generator(std::shared_ptr<Qwen3ForCausalLM> model, QwenTokenizer tokenizer)
    : model(std::move(model)), tokenizer(std::move(tokenizer)) {}

// Removes blocks with nothing but whitespace between the tags: "<think>\n\n</think>\n\nHello"
// becomes "Hello", while a block with content stays. The trim applies even when no block was
// found. The pattern is static, so it is compiled only once.
std::string Qwen3Generator::withoutEmptyThinking(const std::string& text) {
  static const platform::tokenizers::UnicodeRegex emptyThinking("<think>\\s*</think>\\s*");
  return platform::text::trimmedWhiteSpace(emptyThinking.replaceAll(text, ""));
}

// Builds the prompt in two passes: the first finds whether a system message exists and which user
// message is last, the second writes the turns. The text ends with an open assistant header, so
// the model continues with the reply.
std::string Qwen3Generator::chatText(const std::vector<platform::tokenizers::ChatMessage>& messages,
                                     bool enableThinking) {
  if (messages.empty()) return defaultSystem + assistantHeader;
  std::string text;
  bool hasSystem = false;
  // One past the last index stands for "no user message"; the second pass never reaches it, so no
  // marker is added then.
  size_t lastUser = messages.size();
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto role = messages[i].find("role");
    if (role == messages[i].end()) continue;
    if (role->second == "system") hasSystem = true;
    if (role->second == "user") lastUser = i;
  }
  // Added only when no message has the system role; a caller's system message stays at its own
  // position.
  if (!hasSystem) text += defaultSystem;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto role = messages[i].find("role"), content = messages[i].find("content");
    if (role == messages[i].end() || content == messages[i].end()) continue;
    text += "<|im_start|>" + role->second + "\n" + content->second;
    // Marks the last user turn alone: for user, assistant, user with thinking off, only index 2
    // gets the marker.
    if (!enableThinking && i == lastUser) text += " /no_think";
    text += "<|im_end|>\n";
  }
  return text + assistantHeader;
}

GenerationResult Qwen3Generator::run(const std::string& text, const GenerateParameters& parameters, bool enableThinking,
                                     const TokenCallback& onToken) {
  // The flag is negated because cleaning is wanted exactly when thinking is off.
  return runQwen(model, tokenizer, text, parameters, parameters.repetitionContextSize, !enableThinking, onToken);
}

GenerationResult Qwen3Generator::generate(const std::string& prompt, const GenerateParameters& parameters,
                                          bool enableThinking, const TokenCallback& onToken) {
  // Gives the same text as chatText for a single user message, so a change to the markup must be
  // made in both.
  const std::string text = defaultSystem + "<|im_start|>user\n" + prompt + (enableThinking ? "" : " /no_think") +
                           "<|im_end|>\n" + assistantHeader;
  return run(text, parameters, enableThinking, onToken);
}

GenerationResult Qwen3Generator::chat(const std::vector<platform::tokenizers::ChatMessage>& messages,
                                      const GenerateParameters& parameters, bool enableThinking, bool stream,
                                      const TokenCallback& onToken) {
  const std::string text = chatText(messages, enableThinking);
  // Streamed pieces skip the cleaning, whereas the single callback below receives the cleaned
  // text.
  if (stream && onToken) return run(text, parameters, enableThinking, onToken);
  GenerationResult result = run(text, parameters, enableThinking, {});
  if (onToken) onToken(result.text);
  return result;
}

std::unique_ptr<TextStream> Qwen3Generator::generateStream(const std::string& prompt,
                                                           const GenerateParameters& parameters, bool enableThinking) {
  // The closure owns copies of everything it uses, so the stream can outlive this generator.
  return std::make_unique<TextStream>(
      [model = model, tokenizer = tokenizer, prompt, parameters, enableThinking](const TokenCallback& onPiece) {
        Qwen3Generator(model, tokenizer).generate(prompt, parameters, enableThinking, onPiece);
      });
}

Qwen3VLGenerator::Qwen3VLGenerator(std::shared_ptr<Qwen3VLForCausalLM> model, QwenTokenizer tokenizer)
    : model(std::move(model)), tokenizer(std::move(tokenizer)) {}

GenerationResult Qwen3VLGenerator::generate(const std::string& prompt, const GenerateParameters& parameters,
                                            const TokenCallback& onToken) {
  // Thinking can't be switched on here: the marker is fixed in the text and cleaning is always
  // requested. The window passed on is 20, whatever repetitionContextSize says.
  const std::string text = defaultSystem + "<|im_start|>user\n" + prompt + " /no_think<|im_end|>\n" + assistantHeader;
  return runQwen(model, tokenizer, text, parameters, 20, true, onToken);
}

}  // namespace fluxtext
