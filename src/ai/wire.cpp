// The JSON forms of the chat-completions records: what requests carry, what responses bring
// back, and the stored form of an answer's tool calls.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "ai/chunk_reader.hpp"
#include "ai/wire.hpp"

namespace pavonix::ai {

namespace {

using platform::JsonDocument;
using platform::JsonObject;
using platform::JsonValue;
using platform::OrderedJson;

// ---- writing ----

Json function_call_json(const FunctionCall& function) {
  // The keys are written in ascending order, as in every request object.
  return Json{{"arguments", function.arguments}, {"name", function.name}};
}

// OrderedJson keeps insertion order, so the order of these assignments fixes the stored layout:
// id, type and function, and inside function, name and then arguments. Reordering them changes the
// stored text.
OrderedJson stored_tool_call(const ToolCall& call) {
  OrderedJson function = OrderedJson::object();
  function["name"] = call.function.name;
  function["arguments"] = call.function.arguments;
  OrderedJson out = OrderedJson::object();
  out["id"] = call.id;
  out["type"] = call.type;
  out["function"] = std::move(function);
  return out;
}

// ---- reading ----

std::optional<std::string> non_empty_string(const Json& object, std::string_view key) {
  // A missing key, a value that is not a string, and "" all give nullopt, so for example {"code":
  // ""} counts as having no code.
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    return std::nullopt;
  return found->get<std::string>();
}

// What an "error" member says, read leniently: a service that reports a failure should be heard
// even when its error object has an unusual shape. Without a message, the value itself is the
// message.
std::optional<ServiceError> service_error(const Json& value) {
  // A bare string such as "error": "quota exceeded" becomes the message, with no code or type. An
  // empty string falls through and is then refused because it is not an object.
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
    return ServiceError{value.get<std::string>(), std::nullopt, std::nullopt};
  }
  // Null, numbers, booleans, arrays and {} all count as no error.
  if (!value.is_object() || value.empty()) return std::nullopt;
  ServiceError error;
  // Without a usable "message", the whole object is the message; {"code":42} gives the message
  // {"code":42} and the code "42".
  error.message = non_empty_string(value, "message").value_or(platform::to_compact(value));
  // A numeric code is kept as its compact text, so 429 becomes "429". Otherwise only a non-empty
  // string counts as a code.
  if (const auto code = value.find("code"); code != value.end() && code->is_number()) {
    error.code = platform::to_compact(*code);
  } else {
    error.code = non_empty_string(value, "code");
  }
  error.type = non_empty_string(value, "type");
  return error;
}

Result<std::optional<ServiceError>> read_service_error(const JsonObject& obj) {
  // A failure of optional_json itself ends the read of the whole response or chunk. An absent
  // member means no error.
  auto value = PAVONIX_TRY(obj.optional_json("error"));
  if (!value) return std::nullopt;
  return service_error(*value);
}

// A member that counts only when it is a string; any other value is taken as absent.
Result<std::optional<std::string>> lenient_string(const JsonObject& obj, std::string_view key) {
  auto value = PAVONIX_TRY(obj.optional_json(key));
  // An object, number or array under the key gives nullopt instead of failing the read.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> token_count(const Json& usage, std::string_view key) {
  const auto found = usage.find(key);
  // Only non-negative integers count. A negative number, a fraction or a numeric string is taken
  // as absent.
  if (found == usage.end() || !found->is_number_unsigned()) return std::nullopt;
  const auto count = found->get<std::uint64_t>();
  // A count above INT64_MAX cannot fit the signed field, so it is dropped as absent rather than
  // wrapped.
  if (count > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(count);
}

Result<std::optional<TokenUsage>> read_usage(const JsonObject& obj) {
  auto value = PAVONIX_TRY(obj.optional_json("usage"));
  if (!value) return std::nullopt;
  // A "usage" value that is not an object, or holds no valid count, gives nullopt rather than an
  // error.
  return usage_from_json(*value);
}

Result<FunctionCall> read_function_call(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct FunctionCall"));
  FunctionCall function;
  function.name = PAVONIX_TRY(obj.required_string("name"));
  // The arguments are kept as the string the service sent; they are not parsed here.
  function.arguments = PAVONIX_TRY(obj.required_string("arguments"));
  return function;
}

Result<ToolCall> read_tool_call(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct ToolCall"));
  ToolCall call;
  call.id = PAVONIX_TRY(obj.required_string("id"));
  call.type = PAVONIX_TRY(obj.required_string("type"));
  // A missing "function" member fails before any of its fields are read.
  call.function = PAVONIX_TRY(read_function_call(PAVONIX_TRY(obj.required("function"))));
  return call;
}

Result<std::vector<ToolCall>> read_tool_call_list(const JsonValue& value) {
  return read_list(value, read_tool_call);
}

Result<ResponseMessage> read_response_message(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct ResponseMessage"));
  ResponseMessage message;
  message.content = PAVONIX_TRY(obj.optional_string("content"));
  // Tool calls are read only when present, and one malformed call fails the whole message.
  if (auto calls = PAVONIX_TRY(obj.optional("tool_calls"))) {
    message.tool_calls = PAVONIX_TRY(read_tool_call_list(*calls));
  }
  // Both reasoning members are read separately; reasoning_of chooses between them later.
  message.reasoning_content = PAVONIX_TRY(lenient_string(obj, "reasoning_content"));
  message.reasoning = PAVONIX_TRY(lenient_string(obj, "reasoning"));
  return message;
}

Result<Choice> read_choice(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct Choice"));
  Choice choice;
  choice.message = PAVONIX_TRY(read_response_message(PAVONIX_TRY(obj.required("message"))));
  return choice;
}

Result<ChatCompletionResponse> read_response(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct ChatCompletionResponse"));
  ChatCompletionResponse response;
  // The error is read first. When one is present, choices and usage are skipped, so an error body
  // without "choices" is still read instead of failing on that required member.
  response.error = PAVONIX_TRY(read_service_error(obj));
  if (response.error) return response;
  // Without an error, a missing "choices" member fails the response.
  response.choices = PAVONIX_TRY(read_list(PAVONIX_TRY(obj.required("choices")), read_choice));
  response.usage = PAVONIX_TRY(read_usage(obj));
  return response;
}

Result<StreamFunctionCall> read_stream_function_call(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct StreamFunctionCall"));
  StreamFunctionCall function;
  function.name = PAVONIX_TRY(obj.optional_string("name"));
  function.arguments = PAVONIX_TRY(obj.optional_string("arguments"));
  return function;
}

Result<StreamToolCall> read_stream_tool_call(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct StreamToolCall"));
  StreamToolCall piece;
  // An index that is present but is not an unsigned integer fails the chunk.
  if (auto index = PAVONIX_TRY(obj.optional("index"))) piece.index = PAVONIX_TRY(index->u64());
  piece.id = PAVONIX_TRY(obj.optional_string("id"));
  if (auto function = PAVONIX_TRY(obj.optional("function"))) {
    piece.function = PAVONIX_TRY(read_stream_function_call(*function));
  }
  return piece;
}

Result<StreamDelta> read_stream_delta(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct StreamDelta"));
  StreamDelta delta;
  delta.content = PAVONIX_TRY(obj.optional_string("content"));
  if (auto pieces = PAVONIX_TRY(obj.optional("tool_calls"))) {
    delta.tool_calls = PAVONIX_TRY(read_list(*pieces, read_stream_tool_call));
  }
  delta.reasoning_content = PAVONIX_TRY(lenient_string(obj, "reasoning_content"));
  delta.reasoning = PAVONIX_TRY(lenient_string(obj, "reasoning"));
  return delta;
}

Result<StreamChoice> read_stream_choice(const JsonValue& value) {
  auto choice = PAVONIX_TRY(value.object("struct StreamChoice"));
  // Each stream choice must carry "delta"; without it the chunk fails.
  return StreamChoice{PAVONIX_TRY(read_stream_delta(PAVONIX_TRY(choice.required("delta"))))};
}

Result<StreamChunk> read_chunk(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct StreamChunk"));
  StreamChunk chunk;
  chunk.error = PAVONIX_TRY(read_service_error(obj));
  if (chunk.error) return chunk;
  chunk.usage = PAVONIX_TRY(read_usage(obj));
  // A chunk that only reports usage may leave the choices out.
  if (chunk.usage && !PAVONIX_TRY(obj.member("choices"))) return chunk;
  // This line is reached with no usage, or with usage and a "choices" member. A chunk that has
  // neither fails here because choices are missing.
  chunk.choices = PAVONIX_TRY(read_list(PAVONIX_TRY(obj.required("choices")), read_stream_choice));
  return chunk;
}

}  // namespace

std::optional<TokenUsage> usage_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  return usage_from_counts(token_count(value, "prompt_tokens"),
                           token_count(value, "completion_tokens"),
                           token_count(value, "total_tokens"));
}

std::optional<TokenUsage> usage_from_counts(std::optional<std::int64_t> prompt,
                                            std::optional<std::int64_t> completion,
                                            std::optional<std::int64_t> total) {
  // With no valid count at all, for example {"foo": 1} or only negative counts, there is no usage.
  if (!prompt && !completion && !total) return std::nullopt;
  // The total starts at 0 and is set below.
  TokenUsage usage{prompt.value_or(0), completion.value_or(0), 0};
  // The sum of two counts stays below the double of INT64_MAX: no overflow in unsigned terms.
  const auto sum = static_cast<std::uint64_t>(usage.prompt_tokens) +
                   static_cast<std::uint64_t>(usage.completion_tokens);
  // A reported total wins even when it disagrees with the sum. For example, prompt 10, completion
  // 5 and total 20 give 20. Without a total, prompt 10 and no completion give {10, 0, 10}, and the
  // sum is capped at INT64_MAX.
  usage.total_tokens = total.value_or(static_cast<std::int64_t>(
      std::min<std::uint64_t>(sum, static_cast<std::uint64_t>(INT64_MAX))));
  return usage;
}

const std::optional<std::string>& reasoning_of(const std::optional<std::string>& reasoning_content,
                                               const std::optional<std::string>& reasoning) {
  // The result is a reference to one of the two arguments, so both must outlive its use. An empty
  // reasoning_content falls back to reasoning: ("", "x") gives "x".
  return reasoning_content && !reasoning_content->empty() ? reasoning_content : reasoning;
}

std::optional<ServiceError> service_error_in_body(std::string_view body) {
  auto doc = platform::JsonDocument::parse(body);
  // A body that does not parse, or is not a JSON object, such as a plain-text error page, gives
  // nullopt.
  if (!doc || !doc->value().is_object()) return std::nullopt;
  const auto found = doc->value().find("error");
  if (found == doc->value().end()) return std::nullopt;
  // The same lenient rules apply as in a response, so "error": null gives nullopt.
  return service_error(*found);
}

std::string error_text(const ServiceError& error) {
  std::string text = "API error: " + error.message;
  // The code is preferred over the type. For example, message "Rate limited", code "429" and type
  // "rate_limit" give "API error: Rate limited (429)"; with neither code nor type, no parentheses
  // are added.
  if (const auto& label = error.code ? error.code : error.type) text += " (" + *label + ")";
  return text;
}

Json to_json(const ToolCall& call) {
  return Json{
      {"function", function_call_json(call.function)}, {"id", call.id}, {"type", call.type}};
}

Json to_json(const ChatMessage& message) {
  Json out = Json::object();
  out["role"] = message.role;
  // Absent content is written as an explicit null, not left out.
  out["content"] = message.content ? Json(*message.content) : Json(nullptr);
  // A present but empty list is still written, as "tool_calls": [].
  if (message.tool_calls) {
    Json calls = Json::array();
    for (const auto& call : *message.tool_calls) calls.push_back(to_json(call));
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  // Only reasoning_content is sent back; the `reasoning` member is never written.
  if (message.reasoning_content) out["reasoning_content"] = *message.reasoning_content;
  return out;
}

Json to_json(const ToolDef& def) {
  Json function = Json::object();
  function["name"] = def.function.name;
  function["description"] = def.function.description;
  // The parameters are copied as they are, null included.
  function["parameters"] = def.function.parameters;
  return Json{{"function", std::move(function)}, {"type", def.type}};
}

std::string tool_calls_to_stored_json(const std::vector<ToolCall>& calls) {
  OrderedJson list = OrderedJson::array();
  for (const auto& call : calls) list.push_back(stored_tool_call(call));
  // An empty list is stored as "[]".
  return platform::to_compact(list);
}

Result<std::vector<ToolCall>> read_tool_calls(std::string_view text) {
  // read_tool_call requires every member that stored_tool_call writes, so the stored form reads
  // back into the same calls.
  return platform::read_json(text, read_tool_call_list);
}

Result<ChatCompletionResponse> read_chat_completion_response(std::string_view text) {
  return platform::read_json(text, read_response);
}

Result<StreamChunk> read_stream_chunk_by_document(std::string_view text) {
  return platform::read_json(text, read_chunk);
}

Result<StreamChunk> read_stream_chunk(std::string_view text) {
  StreamChunk chunk;
  // The fast reader is tried first. Only when it returns false is the text read as a whole
  // document, and that read's result, failure included, is what the caller gets.
  if (read_stream_chunk_fast(text, chunk)) return chunk;
  return read_stream_chunk_by_document(text);
}

bool read_stream_chunk_into(std::string_view text, StreamChunk& out) {
  if (read_stream_chunk_fast(text, out)) return true;
  // On this path `out` is replaced only when the document read succeeds. A failure returns false
  // and drops the error's details.
  auto chunk = read_stream_chunk_by_document(text);
  if (!chunk) return false;
  out = std::move(*chunk);
  return true;
}

}  // namespace pavonix::ai
