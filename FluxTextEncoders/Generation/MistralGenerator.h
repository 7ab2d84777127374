#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FluxTextEncoders/Generation/GenerateParameters.h"
#include "FluxTextEncoders/Generation/TextStream.h"
#include "FluxTextEncoders/Model/MistralModel.h"
#include "FluxTextEncoders/Tokenizer/TekkenTokenizer.h"

namespace fluxtext {

// Text generation with the Mistral model: the Mistral chat layout, decoding with special tokens
// left out, the end-of-sequence id as the stop token, and the profiler's phase hooks.
class MistralGenerator {
 public:
  MistralGenerator(std::shared_ptr<MistralForCausalLM> model, std::shared_ptr<TekkenTokenizer> tokenizer);

  // One user message; streams to onToken whenever it is given.
  GenerationResult generate(const std::string& prompt, const GenerateParameters& parameters,
                            const TokenCallback& onToken = {});
  // Streams only with `stream` and a callback; a callback without `stream` receives the whole
  // text once, at the end.
  GenerationResult chat(const std::vector<ChatMessage>& messages, const GenerateParameters& parameters,
                        bool stream = false, const TokenCallback& onToken = {});
  std::unique_ptr<TextStream> generateStream(const std::string& prompt, const GenerateParameters& parameters);

  std::shared_ptr<MistralForCausalLM> model;
  std::shared_ptr<TekkenTokenizer> tokenizer;

 private:
  GenerationResult run(const std::vector<ChatMessage>& messages, const GenerateParameters& parameters,
                       const TokenCallback& onToken);
};

}  // namespace fluxtext
