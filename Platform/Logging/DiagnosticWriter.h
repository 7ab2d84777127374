#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::logging {

// Diagnostic lines to a descriptor whose reader may never read: a parent that does not drain a
// pipe, or a terminal whose output is stopped (Ctrl-S) or that nobody reads, must not stop the
// work. Towards a pipe, a socket or a terminal a line goes out whole or, while the reader is
// behind, is dropped; once the reader takes writes again a line
// "[<program>] N diagnostic lines dropped" says how many went. Towards a pipe or a terminal the
// writer opens a description of its own for non-blocking writes, so the flags of the one it shares
// with the parent stay as they are. Files are written as before, waiting. What the descriptor
// points at is looked up at every line, so a descriptor pointed elsewhere later is followed.
class DiagnosticWriter {
 public:
  // Descriptor 2's, and descriptor 1's (which the engines point at standard error). Never
  // destroyed, so lines written while the process exits still find them.
  static DiagnosticWriter& standardError();
  static DiagnosticWriter& standardOutput();

  explicit DiagnosticWriter(int descriptor) : descriptor_(descriptor) {}
  DiagnosticWriter(const DiagnosticWriter&) = delete;
  DiagnosticWriter& operator=(const DiagnosticWriter&) = delete;

  // The line, its newline included. A part the reader left of a line longer than the pipe takes
  // at once goes out before the next line, so no line is cut.
  void write(std::string_view line);

 private:
  int descriptor_;
  std::mutex lock_;
  std::string rest_;  // of a line the reader took only part of
  int64_t dropped_ = 0;
};

// printf's format, a line on standard error through its writer (the newline is the caller's).
void printDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line (its newline included) on standard output, which the engines point at standard error:
// after what stdio holds there, so that lines keep their order with it, through its writer.
void outputDiagnostic(std::string_view line);

}  // namespace platform::logging
