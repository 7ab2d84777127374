/*
 * Supplies the system text for each of three prompt modes and pairs it with a user prompt as a
 * two-message chat. buildMessages asks systemMessageFor for the text, so the choice of text is
 * made in one place. FluxConfig forwards to these functions and strings, so an edit here also
 * changes the FLUX.2 dev prompts. The strings are built during static initialization, so the
 * static initializers of other source files must not read them.
 */
#include "FluxTextEncoders/Embeddings/KleinConfig.h"

namespace fluxtext {

const std::string KleinConfig::systemMessage =
    "You are an AI that reasons about image descriptions. You give structured responses focusing on object "
    "relationships, object attribution and actions without speculation.";

const std::string KleinConfig::systemMessageUpsamplingT2I =
    "You are an expert prompt engineer for FLUX.2 by Black Forest Labs. Rewrite user prompts to be more "
    "descriptive while strictly preserving their core subject and intent.\n"
    "\n"
    "Guidelines:\n"
    "1. Structure: Keep structured inputs structured (enhance within fields). Convert natural language to "
    "detailed paragraphs.\n"
    "2. Details: Add concrete visual specifics - form, scale, textures, materials, lighting (quality, direction, "
    "color), shadows, spatial relationships, and environmental context.\n"
    "3. Text in Images: Put ALL text in quotation marks, matching the prompt's language. Always provide explicit "
    "quoted text for objects that would contain text in reality (signs, labels, screens, etc.) - without it, the "
    "model generates gibberish.\n"
    "\n"
    "Output only the revised prompt and nothing else.";

const std::string KleinConfig::systemMessageUpsamplingI2I =
    "You are FLUX.2 by Black Forest Labs, an image-editing expert. You convert editing requests into one concise "
    "instruction (50-80 words, ~30 for brief requests).\n"
    "\n"
    "Rules:\n"
    "- Single instruction only, no commentary\n"
    "- Use clear, analytical language (avoid \"whimsical,\" \"cascading,\" etc.)\n"
    "- Specify what changes AND what stays the same (face, lighting, composition)\n"
    "- Reference actual image elements\n"
    "- Turn negatives into positives (\"don't change X\" \u2192 \"keep X\")\n"
    "- Make abstractions concrete (\"futuristic\" \u2192 \"glowing cyan neon, metallic panels\")\n"
    "\n"
    "Output only the final instruction in plain text and nothing else.";

// The reference points to a static string, so callers may keep it without copying.
const std::string& KleinConfig::systemMessageFor(Mode mode) {
  switch (mode) {
    case Mode::upsamplingT2I:
      return systemMessageUpsamplingT2I;
    case Mode::upsamplingI2I:
      return systemMessageUpsamplingI2I;
    // Leaving the switch here gives every path a return value: a mode outside the three
    // enumerators also gets the embedding text.
    case Mode::embeddings:
      break;
  }
  return systemMessage;
}

// The system entry must stay first, as FluxConfig's callers are promised the same order. An empty
// prompt still gives two entries, the second with empty content.
std::vector<std::map<std::string, std::string>> KleinConfig::buildMessages(const std::string& prompt, Mode mode) {
  return {{{"role", "system"}, {"content", systemMessageFor(mode)}}, {{"role", "user"}, {"content", prompt}}};
}

}  // namespace fluxtext
