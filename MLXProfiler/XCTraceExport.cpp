/*
 * Turns the XML of a trace export into tables of shared value nodes, using expat's callbacks.
 * parse feeds the document to a Delegate, which gathers column mnemonics inside a schema element
 * and builds a small tree for each row. Values given by reference are replaced by the node that
 * carried the id, so rows share nodes. Callers then look up a cell with XCTraceTable::value and
 * read it through its text, fmt or integerValue.
 */
#include "MLXProfiler/XCTraceExport.h"

#include <expat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Platform/Text/UnicodeScalars.h"

namespace mlxprofiler {

// The search goes through children in document order and also enters nodes shared by reference.
// The pointer is borrowed from the tree and lives only as long as its owner.
const XCTraceNode* XCTraceNode::firstDescendant(const std::string& name) const {
  if (element == name) return this;
  for (const auto& child : children) {
    if (const auto* hit = child->firstDescendant(name)) return hit;
  }
  return nullptr;
}

std::optional<int64_t> XCTraceNode::integerValue() const {
  const std::string trimmed = platform::text::trimmedWhiteSpace(text);
  if (trimmed.empty()) return std::nullopt;
  size_t i = (trimmed[0] == '+' || trimmed[0] == '-') ? 1 : 0;
  if (i == trimmed.size()) return std::nullopt;
  // strtoll would stop quietly at the first odd character and read "12abc" as 12, so the digits
  // are checked beforehand. A lone sign was turned away above.
  for (size_t j = i; j < trimmed.size(); ++j) {
    if (trimmed[j] < '0' || trimmed[j] > '9') return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  const long long value = std::strtoll(trimmed.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

const XCTraceNode* XCTraceTable::value(const std::string& mnemonic, const XCTraceRow& row) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == mnemonic) return i < row.size() ? row[i].get() : nullptr;
  }
  return nullptr;
}

namespace {

// The state of one parse.
struct Delegate {
  std::vector<XCTraceTable> tables;
  std::optional<std::string> schemaName;
  std::vector<std::string> columns;
  std::vector<XCTraceRow> rows;
  bool inSchema = false;
  bool inColumn = false;
  bool capturingMnemonic = false;
  std::string mnemonicBuffer;
  // Lives for the whole parse and is not cleared between tables, so a row may refer to an id from
  // an earlier table.
  std::map<std::string, std::shared_ptr<XCTraceNode>> interned;
  std::vector<std::shared_ptr<XCTraceNode>> stack;  // the open row's elements, its root first

  // Closes the table collected so far. It runs when the next schema begins and once more after the
  // parse, since nothing else marks the last table's end. A schema without rows yields no table.
  void flushTable() {
    if (schemaName && !rows.empty()) tables.push_back({*schemaName, columns, rows});
    rows.clear();
  }

  static std::optional<std::string> attribute(const XML_Char** attributes, const char* name) {
    // Expat passes attributes as alternating names and values, ended by a null name.
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
      if (std::strcmp(attributes[i], name) == 0) return std::string(attributes[i + 1]);
    }
    return std::nullopt;
  }

  void start(const std::string& name, const XML_Char** attributes) {
    if (name == "schema") {
      flushTable();
      schemaName = attribute(attributes, "name");
      columns.clear();
      inSchema = true;
    } else if (name == "col" && inSchema) {
      inColumn = true;
    } else if (name == "mnemonic" && inColumn) {
      capturingMnemonic = true;
      mnemonicBuffer.clear();
    } else if (name == "row") {
      // The row element is the bottom of the stack, and a non-empty stack is what marks later
      // elements as belonging to a row.
      stack = {std::make_shared<XCTraceNode>(XCTraceNode{"row", std::nullopt, "", {}, std::nullopt, std::nullopt})};
    } else if (!stack.empty()) {
      stack.push_back(std::make_shared<XCTraceNode>(XCTraceNode{
          name, attribute(attributes, "fmt"), "", {}, attribute(attributes, "id"), attribute(attributes, "ref")}));
    }
  }

  void characters(const char* data, int length) {
    // Expat may deliver one run of text in several pieces, hence the appending. At stack size 1
    // the text lies directly in the row, such as the whitespace between cells, and is dropped.
    if (capturingMnemonic) {
      mnemonicBuffer.append(data, size_t(length));
    } else if (stack.size() >= 2) {
      stack.back()->text.append(data, size_t(length));
    }
  }

  void end(const std::string& name) {
    if (name == "schema") {
      inSchema = false;
    } else if (name == "col" && inSchema) {
      inColumn = false;
    } else if (name == "mnemonic" && capturingMnemonic) {
      capturingMnemonic = false;
      columns.push_back(platform::text::trimmedWhiteSpace(mnemonicBuffer));
    } else if (name == "row") {
      if (!stack.empty()) {
        // The row's direct children become its cells, in order, which is how position i comes to
        // match column i.
        rows.push_back(stack.front()->children);
        stack.clear();
      }
    } else if (stack.size() >= 2) {
      auto node = stack.back();
      stack.pop_back();
      // Nodes are registered when they close, with text and children complete. A ref therefore
      // resolves only to an element that closed earlier; an unknown one keeps its own, mostly
      // empty node.
      if (node->id) interned[*node->id] = node;
      auto kept = node;
      if (node->ref) {
        if (const auto it = interned.find(*node->ref); it != interned.end()) kept = it->second;
      }
      stack.back()->children.push_back(kept);
    }
  }
};

}  // namespace

std::vector<XCTraceTable> XCTraceExport::parse(const std::string& document) {
  Delegate delegate;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) throw XCTraceExportError::malformedXML("unknown error");
  XML_SetUserData(parser, &delegate);
  XML_SetElementHandler(
      parser,
      [](void* d, const XML_Char* name, const XML_Char** attributes) {
        static_cast<Delegate*>(d)->start(name, attributes);
      },
      [](void* d, const XML_Char* name) { static_cast<Delegate*>(d)->end(name); });
  XML_SetCharacterDataHandler(
      parser, [](void* d, const XML_Char* data, int length) { static_cast<Delegate*>(d)->characters(data, length); });
  // XML_TRUE marks this as the final piece, so a document that breaks off with open elements is
  // reported as an error.
  const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK;
  std::string message;
  // The message is read while the parser still exists, and the throw waits until it has been
  // freed, so the error path does not leak it.
  if (!ok) {
    const char* text = XML_ErrorString(XML_GetErrorCode(parser));
    message = text ? std::string(text) + " at line " + std::to_string(XML_GetCurrentLineNumber(parser))
                   : std::string("unknown error");
  }
  XML_ParserFree(parser);
  if (!ok) throw XCTraceExportError::malformedXML(message);
  delegate.flushTable();
  return delegate.tables;
}

}  // namespace mlxprofiler
