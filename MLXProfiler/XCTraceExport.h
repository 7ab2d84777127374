#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MLXProfiler/MetalSystemTraceError.h"

namespace mlxprofiler {

// One value element of an exported table row. A value written once (with an id) and referred
// to elsewhere (with a ref) is one node, shared by every row that refers to it.
struct XCTraceNode {
  std::string element;
  std::optional<std::string> fmt;
  std::string text;  // the element's own character data, untrimmed
  std::vector<std::shared_ptr<XCTraceNode>> children;
  std::optional<std::string> id;
  std::optional<std::string> ref;

  // Depth first, the node itself included.
  const XCTraceNode* firstDescendant(const std::string& name) const;  // null when none
  // The trimmed text as a base-10 signed 64-bit integer with an optional sign.
  std::optional<int64_t> integerValue() const;
};

using XCTraceRow = std::vector<std::shared_ptr<XCTraceNode>>;

struct XCTraceTable {
  std::string schema;
  std::vector<std::string> columns;  // mnemonics, in declaration order
  std::vector<XCTraceRow> rows;      // position i belongs to column i

  // The row's node for the first column of that mnemonic; none for a short row.
  const XCTraceNode* value(const std::string& mnemonic, const XCTraceRow& row) const;
};

// The export reader's case: a MetalSystemTraceError of kind malformedXML.
struct XCTraceExportError {
  static MetalSystemTraceError malformedXML(const std::string& message) {
    return {MetalSystemTraceError::Kind::malformedXML, "Could not parse xctrace export: " + message};
  }
};

// Reads the XML that the trace tool's export writes into plain tables.
struct XCTraceExport {
  // Throws XCTraceExportError::malformedXML for a document that is not well-formed XML.
  static std::vector<XCTraceTable> parse(const std::string& document);
};

}  // namespace mlxprofiler
