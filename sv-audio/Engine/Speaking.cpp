/*
 * Holds the one table of language codes and names, built at the first call and shared by reference
 * from then on.
 */
#include "sv-audio/Engine/Speaking.h"

namespace svaudio {

const std::map<std::string, std::string>& languageNames() {
  static const std::map<std::string, std::string> names{
      {"en", "english"}, {"zh", "chinese"}, {"ja", "japanese"},   {"ko", "korean"},  {"de", "german"},
      {"fr", "french"},  {"ru", "russian"}, {"pt", "portuguese"}, {"es", "spanish"}, {"it", "italian"},
  };
  return names;
}

}  // namespace svaudio
