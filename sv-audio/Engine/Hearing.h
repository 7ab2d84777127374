#pragma once

#include <optional>
#include <string>
#include <vector>

namespace svaudio {

// What a recogniser heard in one window.
struct Heard {
  std::string text;
  std::optional<std::string> lang;
};

// A loaded recogniser, as the engine holds it.
class Hearing {
 public:
  virtual ~Hearing() = default;
  // Mono 16 kHz samples and an optional language code. May throw.
  virtual Heard hear(const std::vector<float>& samples, const std::optional<std::string>& lang) = 0;
  // The longest stretch, in seconds, that one hear() call takes.
  virtual double window() const = 0;
  // The language codes hear() takes, in order; none for a recogniser that takes no language (it
  // hears the languages it was trained on).
  virtual std::vector<std::string> languages() const { return {}; }
};

}  // namespace svaudio
