// The reading rules for JSON records, in one place:
//   - keys a record does not list are skipped, whatever their value;
//   - a listed key given twice in one object (also under two accepted spellings) is an error;
//   - a required key that is missing is an error;
//   - a value of the wrong JSON type is an error;
//   - an optional member given as null counts as absent.
// Messages name the problem the way users of serde-style readers know them:
// "missing field `parameters`", "duplicate field `name`",
// "invalid type: integer `5`, expected a string".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace pavonix::platform {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text of a JSON value (no spaces); bad UTF-8 in strings is written as U+FFFD rather
// than throwing.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);
// The JSON text of one string, quoted and escaped the same way.
std::string json_string(std::string_view text);

class JsonValue;

// A parsed JSON text. The value itself keeps the last of duplicated keys (as free-form JSON
// values do); the document also remembers which keys were duplicated so record readers can
// refuse them.
class JsonDocument {
 public:
  // Exactly one JSON value, optionally surrounded by white space.
  static Result<JsonDocument> parse(std::string_view text);
  // A value built in memory (it can hold no duplicate keys).
  static JsonDocument from_value(Json value);

  JsonValue root() const;
  const Json& value() const { return *root_; }

 private:
  // Shared so that views stay valid when a document is moved.
  std::shared_ptr<Json> root_;
  std::shared_ptr<std::set<std::string>> duplicates_;  // object pointer + '\0' + key
};

class JsonObject;

// A view of one value inside a document, with its position for duplicate lookup.
class JsonValue {
 public:
  const Json& json() const { return *value_; }

  // This value as a record; `expected` names it in the type error ("struct SkillTool").
  Result<JsonObject> object(std::string_view expected) const;
  // This value as a list.
  Result<std::vector<JsonValue>> array() const;
  Result<std::string> string() const;
  Result<std::uint64_t> u64() const;
  Result<std::int64_t> i64() const;
  Result<bool> boolean() const;
  // A list of strings.
  Result<std::vector<std::string>> strings() const;

 private:
  friend class JsonDocument;
  friend class JsonObject;
  JsonValue(const std::set<std::string>* duplicates, const Json* value, std::string pointer)
      : duplicates_(duplicates), value_(value), pointer_(std::move(pointer)) {}

  const std::set<std::string>* duplicates_;
  const Json* value_;
  std::string pointer_;
};

// A JSON object read as a record: members are looked up by their accepted names.
class JsonObject {
 public:
  // The member under `name` or one of its `aliases`; nullopt when absent. Null is returned as
  // a value here: callers decide what null means.
  Result<std::optional<JsonValue>> member(
      std::string_view name, std::initializer_list<std::string_view> aliases = {}) const;
  // A required member; null counts as present (a type check decides whether null is allowed).
  Result<JsonValue> required(std::string_view name,
                             std::initializer_list<std::string_view> aliases = {}) const;
  // An optional member; absent and null both give nullopt.
  Result<std::optional<JsonValue>> optional(
      std::string_view name, std::initializer_list<std::string_view> aliases = {}) const;

  Result<std::string> required_string(std::string_view name,
                                      std::initializer_list<std::string_view> aliases = {}) const;
  Result<std::optional<std::string>> optional_string(
      std::string_view name, std::initializer_list<std::string_view> aliases = {}) const;
  // Any JSON value, null included.
  Result<Json> required_json(std::string_view name) const;
  // Any JSON value; null counts as absent.
  Result<std::optional<Json>> optional_json(std::string_view name) const;

 private:
  friend class JsonValue;
  explicit JsonObject(JsonValue value) : value_(std::move(value)) {}
  JsonValue value_;
};

// "invalid type: integer `5`, expected a string"
Error invalid_type(const Json& value, std::string_view expected);

// Reads a JSON array, each item with `reader` (a function JsonValue -> Result<T>); the first
// item that fails fails the list with its error.
template <class Reader>
auto read_list(const JsonValue& value, Reader&& reader)
    -> Result<std::vector<typename decltype(reader(std::declval<JsonValue>()))::value_type>> {
  auto items = PAVONIX_TRY(value.array());
  std::vector<typename decltype(reader(std::declval<JsonValue>()))::value_type> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(PAVONIX_TRY(reader(item)));
  return out;
}

// Parses `text` and reads it with `reader`, a function JsonValue -> Result<T>.
template <class Reader>
auto read_json(std::string_view text, Reader&& reader)
    -> decltype(reader(std::declval<JsonValue>())) {
  auto doc = PAVONIX_TRY(JsonDocument::parse(text));
  return reader(doc.root());
}

}  // namespace pavonix::platform
