#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace svimage {

class FamilyPipeline;

// The display text of a failure, as the failed, load_failed and start-up bad_config messages
// carry it.
struct FailureText {
  // An error value that has no description of its own reads as its case name with its values
  // in parentheses: config("vae"), insufficientMemory(required: 17179869184, available: 8).
  // This writes a text value the way such a rendering does: in double quotes, with a backslash
  // before " and \ and the escapes \n, \r and \t.
  static std::string quoted(std::string_view text);

  // "not enough memory: …" for memory that could not be had; otherwise the family's own texts
  // first, then the front end's errors, then the system's description.
  static std::string of(const std::exception& error, const FamilyPipeline* family);

  // Messages of failed and load_failed are cut to their first 200 user-perceived characters.
  // Short of memory the cut counts characters (code points) instead: splitting text into
  // user-perceived characters takes ICU, which crashes when its own allocations fail.
  static std::string cut(const std::string& text, bool memoryShort = false);

  // The display text of the failure, cut, for failed and load_failed.
  static std::string message(const std::exception& error, const FamilyPipeline* family);
};

}  // namespace svimage
