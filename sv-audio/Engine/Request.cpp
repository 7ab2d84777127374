/*
 * Turns one line of JSON into a Request, or into a sentence saying why it is none. Request::decode
 * parses the line and hands an object to decodeObject, which reads the fields one after another
 * and then the join parts. A refusal travels up as a thrown Skipped, which decode turns into
 * nullopt and the text in `problem`. Unknown keys do not refuse a line: they are noted before the
 * fields are read, so a refused line may have added to `unknownKeys` too.
 */
#include "sv-audio/Engine/Request.h"

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonFields.h"
#include "Platform/Json/UnknownKeys.h"

namespace svaudio {
namespace {

using nlohmann::json;
using platform::JsonFields;

constexpr auto strict = JsonFields::Rule::strict;

constexpr const char* kOps = "transcribe, speak, join, warm, unload, cancel or quit";

// A line that is no request, and why.
struct Skipped {
  std::string text;
};

// The key's value of the wrong type, named with where it sits in the line.
Skipped mismatch(const json& object, const platform::JsonError& e, const std::string& where) {
  // The kind comes from the object itself, so a string under "speed" reads: "speed" is (its kind);
  // it takes a number. These two keys are the ones read with JsonFields::number, and another
  // numeric key has to be named here as well.
  return {where + "\"" + e.key() + "\" is " + JsonFields::kindOf(object.at(e.key())) + "; it takes " +
          (e.key() == "pause" || e.key() == "speed" ? "a number" : "a string")};
}

// Has to hold every key that decodeObject reads, or a key in use would be reported as unknown.
const platform::UnknownKeys::Known kRequestKeys = {"op",    "id",  "in",    "pcm",  "lang",  "text", "voice",
                                                   "speed", "out", "parts", "what", "model", "check"};
const platform::UnknownKeys::Known kPartKeys = {"path", "pause"};

Request decodeObject(const json& object, std::vector<std::string>* unknownKeys) {
  platform::UnknownKeys::firstMentions(object, "a request", kRequestKeys, unknownKeys);
  Request r;
  try {
    auto op = JsonFields::text(object, "op", strict);
    // Skipped is no JsonError, so it passes the handler below and reaches decode.
    if (!op) throw Skipped{std::string("no \"op\"; it takes a string: ") + kOps};
    r.op = *op;
    r.id = JsonFields::text(object, "id", strict);
    r.in = JsonFields::text(object, "in", strict);
    r.pcm = JsonFields::text(object, "pcm", strict);
    r.lang = JsonFields::text(object, "lang", strict);
    r.text = JsonFields::text(object, "text", strict);
    r.voice = JsonFields::text(object, "voice", strict);
    r.speed = JsonFields::number(object, "speed", strict);
    r.out = JsonFields::text(object, "out", strict);
    r.what = JsonFields::text(object, "what", strict);
    r.model = JsonFields::text(object, "model", strict);
    r.check = JsonFields::text(object, "check", strict);
  } catch (const platform::JsonError& e) {
    // Errors of another kind are not turned into a refusal; decode does not catch them either, so
    // they reach its caller.
    if (e.kind() != platform::JsonError::Kind::typeMismatch) throw;
    throw mismatch(object, e, "");
  }
  if (const json* parts = JsonFields::member(object, "parts", strict)) {
    const char* takes = "a list of {\"path\": file} and {\"pause\": seconds} objects";
    if (!parts->is_array()) throw Skipped{"\"parts\" is " + JsonFields::kindOf(*parts) + "; it takes " + takes};
    std::vector<Request::Part> list;
    for (size_t i = 0; i < parts->size(); ++i) {
      const json& part = (*parts)[i];
      const std::string where = "parts[" + std::to_string(i) + "]";
      if (!part.is_object()) throw Skipped{where + " is " + JsonFields::kindOf(part) + "; it takes " + takes};
      platform::UnknownKeys::firstMentions(part, "a join part", kPartKeys, unknownKeys);
      try {
        list.push_back(
            Request::Part{JsonFields::text(part, "path", strict), JsonFields::number(part, "pause", strict)});
      } catch (const platform::JsonError& e) {
        if (e.kind() != platform::JsonError::Kind::typeMismatch) throw;
        // The prefix locates the part, counted from 0: a wrong pause in the third one reads
        // parts[2]."pause".
        throw mismatch(part, e, where + ".");
      }
    }
    // Set for an empty list too, which stays distinct from a request without "parts".
    r.parts = std::move(list);
  }
  return r;
}

}  // namespace

std::optional<Request> Request::decode(const std::string& line, std::string* problem,
                                       std::vector<std::string>* unknownKeys) {
  // With exceptions off, a line that does not parse gives a discarded value, which is no object
  // and is told apart below.
  const json object = json::parse(line, nullptr, /*allow_exceptions=*/false);
  try {
    if (!object.is_object())
      throw Skipped{(object.is_discarded() ? std::string("not JSON") : JsonFields::kindOf(object)) +
                    "; a request is a JSON object with \"op\""};
    return decodeObject(object, unknownKeys);
  } catch (const Skipped& skipped) {
    if (problem) *problem = skipped.text;
    return std::nullopt;
  }
}

}  // namespace svaudio
