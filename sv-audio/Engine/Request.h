#pragma once

#include <optional>
#include <string>
#include <vector>

namespace svaudio {

// One request line. Every field but `op` is optional; JSON null counts as absent.
struct Request {
  struct Part {
    std::optional<std::string> path;
    std::optional<double> pause;
  };

  std::string op;
  std::optional<std::string> id;
  std::optional<std::string> in;
  std::optional<std::string> pcm;
  std::optional<std::string> lang;
  std::optional<std::string> text;
  std::optional<std::string> voice;
  std::optional<double> speed;
  std::optional<std::string> out;
  std::optional<std::vector<Part>> parts;
  std::optional<std::string> what;
  std::optional<std::string> model;
  std::optional<std::string> check;

  // nullopt for a line that is not a JSON object, lacks `op` or has a listed key of the wrong type;
  // `problem`, when given, then says which, naming the key and what it takes. Other keys are
  // ignored; `unknownKeys`, when given, gets a line for each (UnknownKeys::firstMentions).
  static std::optional<Request> decode(const std::string& line, std::string* problem = nullptr,
                                       std::vector<std::string>* unknownKeys = nullptr);
};

}  // namespace svaudio
