#pragma once

#include <stdexcept>
#include <string>

namespace mlxprofiler {

// The one error type of the profiler: merging a system trace into a session, and reading the
// trace tool's export (its case made by XCTraceExportError::malformedXML).
class MetalSystemTraceError : public std::runtime_error {
 public:
  enum class Kind { noGPUIntervals, cannotAlign, malformedXML };
  // A case of the merge, with its fixed text.
  explicit MetalSystemTraceError(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}
  Kind kind() const { return kind_; }
  static std::string description(Kind kind);

 private:
  friend struct XCTraceExportError;
  MetalSystemTraceError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

}  // namespace mlxprofiler
