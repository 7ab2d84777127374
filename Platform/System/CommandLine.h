#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// The arguments after a program's name, for the programs a user runs by hand.
class CommandLine {
 public:
  CommandLine(int argc, char** argv);

  // Whether `flag` is among the arguments.
  bool has(std::string_view flag) const;
  // Takes every `flag` out of the arguments; whether there was one.
  bool take(std::string_view flag);
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  std::vector<std::string> arguments_;
};

// --help: `usage` on standard output and exit status 0, before the program reads or writes
// anything else. Nothing happens without --help.
void answerHelp(const CommandLine& line, std::string_view usage);

// "<program>" of a usage text that starts "usage: <program> …".
std::string_view programOf(std::string_view usage);

// The whole of an argument as a number of T (an integer type in decimal, or a floating type);
// false, `value` untouched, for anything else (a sign where T has none, text after the digits, a
// value T cannot hold).
template <typename T>
bool numberArgument(std::string_view text, T& value) {
  T parsed{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  value = parsed;
  return true;
}

// An empty path names no file: some calls take it for the current folder, so that a writer would
// fill whatever folder the user stands in. "<program>: an empty path names no file or folder …"
// and the usage's first line on standard error, exit status 2. Nothing happens for any other path.
void refuseEmptyPath(std::string_view usage, std::string_view path);

// An output path that starts with "-" is an option mistyped or out of place, never a place to
// write: "<program>: will not write to <path>, which starts with "-" …" on standard error and exit
// status 2. Nothing happens for any other path.
void refuseOptionAsOutput(std::string_view program, std::string_view path);

}  // namespace platform
