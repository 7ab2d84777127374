#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FluxTextEncoders/Generation/GenerateParameters.h"
#include "FluxTextEncoders/Generation/TextStream.h"
#include "FluxTextEncoders/Model/Qwen3Model.h"
#include "FluxTextEncoders/Model/Qwen3VLModel.h"
#include "Platform/Tokenizers/Tokenizer.h"

namespace fluxtext {

using QwenTokenizer = std::shared_ptr<const platform::tokenizers::Tokenizer>;

// Text generation with the klein Qwen3 model: the Qwen chat markers, 151643 and 151645 as stop
// tokens and, with thinking off, " /no_think" after the last user turn and empty thinking
// blocks removed from the final text.
class Qwen3Generator {
 public:
  Qwen3Generator(std::shared_ptr<Qwen3ForCausalLM> model, QwenTokenizer tokenizer);

  // A default system turn, then the prompt as the user turn; streams whenever a callback is given.
  GenerationResult generate(const std::string& prompt, const GenerateParameters& parameters, bool enableThinking,
                            const TokenCallback& onToken = {});
  // The default system turn unless a message is the system's; streams only with `stream` and a
  // callback, which otherwise receives the whole (cleaned) text once.
  GenerationResult chat(const std::vector<platform::tokenizers::ChatMessage>& messages,
                        const GenerateParameters& parameters, bool enableThinking, bool stream = false,
                        const TokenCallback& onToken = {});
  std::unique_ptr<TextStream> generateStream(const std::string& prompt, const GenerateParameters& parameters,
                                             bool enableThinking);

  // The chat text of the messages as the model reads it.
  static std::string chatText(const std::vector<platform::tokenizers::ChatMessage>& messages, bool enableThinking);
  // Without empty thinking blocks, trimmed of white space at both ends.
  static std::string withoutEmptyThinking(const std::string& text);

  std::shared_ptr<Qwen3ForCausalLM> model;
  QwenTokenizer tokenizer;
  const int32_t eosTokenId = 151645;
  const int32_t padTokenId = 151643;
  const int32_t imEndTokenId = 151645;

 private:
  GenerationResult run(const std::string& text, const GenerateParameters& parameters, bool enableThinking,
                       const TokenCallback& onToken);
};

// Text generation with the language half of Qwen3-VL: thinking always off, a repetition window of 20.
class Qwen3VLGenerator {
 public:
  Qwen3VLGenerator(std::shared_ptr<Qwen3VLForCausalLM> model, QwenTokenizer tokenizer);

  GenerationResult generate(const std::string& prompt, const GenerateParameters& parameters,
                            const TokenCallback& onToken = {});

  std::shared_ptr<Qwen3VLForCausalLM> model;
  QwenTokenizer tokenizer;
  const int32_t eosTokenId = 151645;
  const int32_t padTokenId = 151643;
};

}  // namespace fluxtext
