#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::tokenizers {

// A chat template in the template language of the configuration files (the subset the chat
// templates of the supported families use: output, if/elif/else, for with loop data, set and
// namespaces, macros, tests, the common filters and string methods), rendered with the whitespace rules
// those templates are written for (blocks trim the line feed after them and the indentation
// before them).
class ChatTemplate {
 public:
  struct Inputs {
    std::vector<std::map<std::string, std::string>> messages;
    bool addGenerationPrompt = true;
    std::map<std::string, std::string> specialTokens;  // bos_token, eos_token, ...
  };

  // A construct outside the subset, a syntax error, or a failure while rendering throws
  // TokenizerError's unsupportedChatTemplate, its detail() the problem.
  explicit ChatTemplate(const std::string& source);
  ~ChatTemplate();
  ChatTemplate(ChatTemplate&&) noexcept;

  std::string render(const Inputs& inputs) const;

  struct Program;

 private:
  std::unique_ptr<Program> program_;
};

}  // namespace platform::tokenizers
