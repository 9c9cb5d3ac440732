/*
 * Parses JSON text into an nlohmann tree through a SAX builder that bounds nesting depth and
 * records each key repeated within one object, then gives typed, error-reporting read access
 * through JsonValue and JsonObject. A repeat is identified by the JSON pointer of its object plus
 * the key, and JsonObject::member checks that set, so a field written twice, or under both its
 * name and an alias, fails instead of quietly taking one value. JsonDocument holds the tree and
 * the repeat set in shared pointers and hands out JsonValue views that carry raw pointers into
 * both, plus their own pointer path.
 */
#include "platform/json_reader.hpp"

#include <fmt/format.h>

#include <string>

namespace pavonix::platform {

namespace {

// Deeper nesting than any record needs; bounding it keeps recursive writers off the stack's end.
constexpr std::size_t kMaxDepth = 128;

// Each character is handled on its own, so "a/b~c" becomes "a~1b~0c" and a key holding "/" cannot
// be mistaken for a deeper path.
std::string escape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The NUL byte separates pointer and raw key; key "x" in the object at "/items/0" gives
// "/items/0\0x". JsonObject::member builds its ids the same way, so both sides must keep this
// format.
std::string duplicate_id(std::string_view pointer, std::string_view key) {
  std::string id(pointer);
  id += '\0';
  id += key;
  return id;
}

// Builds the DOM like nlohmann's own SAX DOM parser, and notes duplicated keys per object.
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  DomBuilder(Json& root, std::set<std::string>& duplicates)
      : root_(root), duplicates_(duplicates) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // A repeat is found by looking in the object built so far; the key waits in the frame until
  // place() receives its value.
  bool key(string_t& key) override {
    Frame& frame = stack_.back();
    if (frame.value->contains(key)) duplicates_.insert(duplicate_id(frame.pointer, key));
    // Assignment below replaces the earlier value: the last duplicate wins.
    frame.pending_key = key;
    return true;
  }

  // Returning false stops sax_parse, which then returns false; JsonDocument::parse reports the
  // stored text.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Values are only ever added to the top frame's container, so the containers that lower frames
  // point to are not modified while deeper frames are open, and their `value` pointers stay valid.
  struct Frame {
    Json* value;
    std::string pointer;
    std::string pending_key;
  };

  // Places a value where the parser is: the root, the next array element or the pending key.
  Json* place(Json&& value, std::string* pointer_out) {
    if (stack_.empty()) {
      root_ = std::move(value);
      if (pointer_out) pointer_out->clear();
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.value->is_array()) {
      // The index is the size before the push, so the third element gets "/2".
      if (pointer_out) *pointer_out = frame.pointer + "/" + std::to_string(frame.value->size());
      frame.value->push_back(std::move(value));
      return &frame.value->back();
    }
    if (pointer_out) *pointer_out = frame.pointer + "/" + escape_pointer_token(frame.pending_key);
    // operator[] creates the slot or reuses the one a repeated key already filled.
    Json& slot = (*frame.value)[frame.pending_key];
    slot = std::move(value);
    return &slot;
  }

  template <class V>
  bool put(V&& v) {
    place(Json(std::forward<V>(v)), nullptr);
    return true;
  }

  bool open(Json&& container) {
    // With 128 frames open, the 129th nested container fails here and stops the parse with this
    // message.
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    std::string pointer;
    Json* slot = place(std::move(container), &pointer);
    stack_.push_back(Frame{slot, std::move(pointer), {}});
    return true;
  }

  bool close() {
    // The parser pairs every end event with a start, so the stack is never empty here.
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::set<std::string>& duplicates_;
  std::vector<Frame> stack_;
  std::string error_;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the user needs the
// part after it.
std::string strip_exception_prefix(std::string text) {
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// Produces the "found" half of a type error, such as "integer `5`" or "string \"abc\"".
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      // Invalid UTF-8 in the string is replaced rather than making dump throw.
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

// An indent of -1 gives a single line; invalid UTF-8 is replaced instead of throwing.
std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Yields a quoted, escaped JSON literal: a"b becomes "a\"b".
std::string json_string(std::string_view text) {
  return to_compact(Json(std::string(text)));
}

Error invalid_type(const Json& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected),
               ErrorKind::invalid_argument);
}

Result<JsonDocument> JsonDocument::parse(std::string_view text) {
  JsonDocument doc;
  doc.root_ = std::make_shared<Json>();
  doc.duplicates_ = std::make_shared<std::set<std::string>>();
  DomBuilder builder(*doc.root_, *doc.duplicates_);
  bool ok = false;
  try {
    // The final true makes the parse strict, so content after the top-level value is an error.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(strip_exception_prefix(ex.what()), ErrorKind::invalid_argument);
  }
  if (!ok) {
    // An error with no recorded text falls back to "invalid JSON".
    return fail(strip_exception_prefix(builder.error().empty() ? "invalid JSON" : builder.error()),
                ErrorKind::invalid_argument);
  }
  return doc;
}

JsonDocument JsonDocument::from_value(Json value) {
  JsonDocument doc;
  doc.root_ = std::make_shared<Json>(std::move(value));
  // The set starts empty because no source text was parsed, so only name-and-alias clashes can be
  // reported as duplicates.
  doc.duplicates_ = std::make_shared<std::set<std::string>>();
  return doc;
}

JsonValue JsonDocument::root() const {
  return JsonValue(duplicates_.get(), root_.get(), "");
}

Result<JsonObject> JsonValue::object(std::string_view expected) const {
  if (!value_->is_object()) return std::unexpected(invalid_type(*value_, expected));
  return JsonObject(*this);
}

Result<std::vector<JsonValue>> JsonValue::array() const {
  if (!value_->is_array()) return std::unexpected(invalid_type(*value_, "a sequence"));
  std::vector<JsonValue> items;
  items.reserve(value_->size());
  for (std::size_t i = 0; i < value_->size(); ++i) {
    // Each element's path is the array's path plus its index, for later duplicate lookups.
    items.push_back(JsonValue(duplicates_, &(*value_)[i], pointer_ + "/" + std::to_string(i)));
  }
  return items;
}

Result<std::string> JsonValue::string() const {
  if (!value_->is_string()) return std::unexpected(invalid_type(*value_, "a string"));
  return value_->get<std::string>();
}

Result<std::uint64_t> JsonValue::u64() const {
  // nlohmann stores non-negative integers as unsigned, so only negatives reach the next branch: -1
  // gives "invalid value: integer `-1`, expected u64".
  if (value_->is_number_unsigned()) return value_->get<std::uint64_t>();
  if (value_->is_number_integer()) {
    return fail(
        fmt::format("invalid value: integer `{}`, expected u64", value_->get<std::int64_t>()),
        ErrorKind::invalid_argument);
  }
  return std::unexpected(invalid_type(*value_, "u64"));
}

Result<std::int64_t> JsonValue::i64() const {
  // is_number_integer is also true for unsigned values, which are range-checked below instead.
  if (value_->is_number_integer() && !value_->is_number_unsigned()) {
    return value_->get<std::int64_t>();
  }
  if (value_->is_number_unsigned()) {
    auto v = value_->get<std::uint64_t>();
    // 9223372036854775808, one past INT64_MAX, is rejected here.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(fmt::format("invalid value: integer `{}`, expected i64", v),
                  ErrorKind::invalid_argument);
    }
    return static_cast<std::int64_t>(v);
  }
  return std::unexpected(invalid_type(*value_, "i64"));
}

Result<bool> JsonValue::boolean() const {
  if (!value_->is_boolean()) return std::unexpected(invalid_type(*value_, "a boolean"));
  return value_->get<bool>();
}

Result<std::vector<std::string>> JsonValue::strings() const {
  return read_list(*this, [](const JsonValue& item) { return item.string(); });
}

Result<std::optional<JsonValue>> JsonObject::member(
    std::string_view name, std::initializer_list<std::string_view> aliases) const {
  const Json& obj = value_.json();
  const auto& duplicates = *value_.duplicates_;
  std::optional<JsonValue> found;
  auto look = [&](std::string_view key) -> Result<void> {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    // Fails on a second hit within one call, which happens when the name and an alias are both
    // present, or on a key repeated in the source; the message names the main name either way.
    if (found || duplicates.contains(duplicate_id(value_.pointer_, key))) {
      return fail(fmt::format("duplicate field `{}`", name), ErrorKind::invalid_argument);
    }
    found = JsonValue(value_.duplicates_, &*it, value_.pointer_ + "/" + escape_pointer_token(key));
    return {};
  };
  PAVONIX_TRY(look(name));
  // Every alias is checked even after a hit, so a clash is never missed.
  for (auto alias : aliases) PAVONIX_TRY(look(alias));
  return found;
}

Result<JsonValue> JsonObject::required(std::string_view name,
                                       std::initializer_list<std::string_view> aliases) const {
  auto found = PAVONIX_TRY(member(name, aliases));
  if (!found) return fail(fmt::format("missing field `{}`", name), ErrorKind::invalid_argument);
  return *found;
}

Result<std::optional<JsonValue>> JsonObject::optional(
    std::string_view name, std::initializer_list<std::string_view> aliases) const {
  auto found = PAVONIX_TRY(member(name, aliases));
  // An explicit null counts as absent.
  if (found && found->json().is_null()) return std::nullopt;
  return found;
}

Result<std::string> JsonObject::required_string(
    std::string_view name, std::initializer_list<std::string_view> aliases) const {
  auto found = PAVONIX_TRY(required(name, aliases));
  return found.string();
}

Result<std::optional<std::string>> JsonObject::optional_string(
    std::string_view name, std::initializer_list<std::string_view> aliases) const {
  auto found = PAVONIX_TRY(optional(name, aliases));
  if (!found) return std::nullopt;
  return PAVONIX_TRY(found->string());
}

Result<Json> JsonObject::required_json(std::string_view name) const {
  auto found = PAVONIX_TRY(required(name));
  return found.json();
}

Result<std::optional<Json>> JsonObject::optional_json(std::string_view name) const {
  auto found = PAVONIX_TRY(optional(name));
  if (!found) return std::nullopt;
  return found->json();
}

}  // namespace pavonix::platform
