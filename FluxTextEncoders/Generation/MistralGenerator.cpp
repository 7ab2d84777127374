/*
 * Connects the Mistral model and tokenizer to the shared generation loop. Each way in ends at run,
 * which wraps both objects in the closures the loop calls: a single prompt becomes a chat of one
 * user message, and a stream does the same later through a temporary generator.
 */
#include "FluxTextEncoders/Generation/MistralGenerator.h"

#include "FluxTextEncoders/Generation/GenerationLoop.h"

namespace fluxtext {

MistralGenerator::MistralGenerator(std::shared_ptr<MistralForCausalLM> model,
                                   std::shared_ptr<TekkenTokenizer> tokenizer)
    : model(std::move(model)), tokenizer(std::move(tokenizer)) {}

GenerationResult MistralGenerator::run(const std::vector<ChatMessage>& messages, const GenerateParameters& parameters,
                                       const TokenCallback& onToken) {
  // The closures borrow this object and the messages, which holds because the loop finishes before
  // run returns.
  const GenerationLoop::Model stepper{[this] { return model->createCache(); },
                                      [this](const tensor::Array& ids, std::vector<tensor::nn::KVCache>* cache) {
                                        return model->nextTokenLogits(ids, cache);
                                      }};
  // Looked up once, so the stop test made for each token is a plain integer comparison.
  const int32_t eos = tokenizer->eosToken();
  const GenerationLoop::Prompt prompt{[&] { return tokenizer->encodeChatMessages(messages); },
                                      [eos](int32_t id) { return id == eos; },
                                      [this](const std::vector<int32_t>& ids) { return tokenizer->decode(ids, true); },
                                      parameters.repetitionContextSize, true};
  return GenerationLoop::run(stepper, prompt, parameters, onToken);
}

GenerationResult MistralGenerator::generate(const std::string& prompt, const GenerateParameters& parameters,
                                            const TokenCallback& onToken) {
  return run({{{"role", "user"}, {"content", prompt}}}, parameters, onToken);
}

GenerationResult MistralGenerator::chat(const std::vector<ChatMessage>& messages, const GenerateParameters& parameters,
                                        bool stream, const TokenCallback& onToken) {
  // An empty callback with streaming requested also takes the path below, which then just returns
  // the result.
  if (stream && onToken) return run(messages, parameters, onToken);
  GenerationResult result = run(messages, parameters, {});
  // The callback's answer is ignored, since generation is already over.
  if (onToken) onToken(result.text);
  return result;
}

std::unique_ptr<TextStream> MistralGenerator::generateStream(const std::string& prompt,
                                                             const GenerateParameters& parameters) {
  // The stream holds the model and tokenizer itself, so it outlives an unload of this generator.
  return std::make_unique<TextStream>(
      [model = model, tokenizer = tokenizer, prompt, parameters](const TokenCallback& onPiece) {
        // The returned result is dropped, so the stream's consumer gets the pieces but no counts
        // or timings.
        MistralGenerator(model, tokenizer).generate(prompt, parameters, onPiece);
      });
}

}  // namespace fluxtext
