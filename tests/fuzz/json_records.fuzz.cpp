// The JSON record readers on any text: no crash and no sanitizer report, and a record that
// reads must read again, equal, from the JSON written for it. The parsed document itself must
// agree with nlohmann's own parser (the same value, last duplicate winning), except that it
// refuses nesting deeper than 128 levels.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/wire.hpp"
#include "fuzz_check.hpp"
#include "platform/json_reader.hpp"
#include "storage/skill_json.hpp"

namespace {

using namespace pavonix;
using platform::Json;
using platform::JsonDocument;
using platform::OrderedJson;

// Counts nesting levels: a scalar gives 0, and an array or object gives one more than its deepest
// item, so [] gives 1 and [[1]] gives 2. It is only called on a value nlohmann has already parsed.
std::size_t depth(const Json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depth(item));
    return deepest + 1;
  }
  return 0;
}

// Passing false makes Json::parse return a discarded value instead of throwing, so both readers'
// outcomes can be compared without exceptions. When only the document reader refuses, the refusal
// must come from nesting deeper than 128 levels, and the message carries the reader's own error.
void check_document(std::string_view text) {
  const auto document = JsonDocument::parse(text);
  const Json plain = Json::parse(text, nullptr, false);
  if (document) {
    FUZZ_CHECK(!plain.is_discarded(), "the document reader accepts what nlohmann refuses");
    FUZZ_CHECK(document->value() == plain, "the document reader builds another value");
  } else if (!plain.is_discarded()) {
    FUZZ_CHECK(depth(plain) > 128, "the document reader refuses: " + document.error().message);
  }
}

// ---- records written back ----

Json written(const std::vector<ai::ToolCall>& calls) {
  // The request form of the calls: an array of ai::to_json results. It gives check_tool_calls a
  // second written form besides the stored string.
  Json list = Json::array();
  for (const auto& call : calls) list.push_back(ai::to_json(call));
  return list;
}

// Only text that reads as tool calls is checked. The calls must survive two round trips, through
// the stored JSON and through the compact request array, and each must read back equal to the
// first result.
void check_tool_calls(std::string_view text) {
  const auto calls = ai::read_tool_calls(text);
  if (!calls) return;
  const std::string stored = ai::tool_calls_to_stored_json(*calls);
  const auto from_stored = ai::read_tool_calls(stored);
  FUZZ_CHECK(from_stored && *from_stored == *calls, "stored tool calls read back: " + stored);
  const std::string request = platform::to_compact(written(*calls));
  const auto from_request = ai::read_tool_calls(request);
  FUZZ_CHECK(from_request && *from_request == *calls, "request tool calls read back: " + request);
}

// Rebuilds a response that holds only each choice's message content and tool calls, writes it
// compactly and reads it again. The number of choices and each message's two fields must match;
// nothing else of the response is written or compared.
void check_response(std::string_view text) {
  const auto response = ai::read_chat_completion_response(text);
  if (!response) return;
  Json choices = Json::array();
  for (const auto& choice : response->choices) {
    Json message = Json::object();
    // An absent optional is left out of the object rather than written as null, so it must read
    // back absent.
    if (choice.message.content) message["content"] = *choice.message.content;
    if (choice.message.tool_calls) message["tool_calls"] = written(*choice.message.tool_calls);
    choices.push_back({{"message", std::move(message)}});
  }
  const std::string again = platform::to_compact(Json{{"choices", std::move(choices)}});
  const auto reread = ai::read_chat_completion_response(again);
  FUZZ_CHECK(reread.has_value(), "a written response does not read: " + again);
  FUZZ_CHECK(reread->choices.size() == response->choices.size(), "choices lost: " + again);
  for (std::size_t i = 0; i < reread->choices.size(); ++i) {
    const auto& a = reread->choices[i].message;
    const auto& b = response->choices[i].message;
    FUZZ_CHECK(a.content == b.content && a.tool_calls == b.tool_calls,
               "a written response reads differently: " + again);
  }
}

// The skill tools as an ordered array built with storage::to_json, so keys keep the order they
// were written in.
OrderedJson written(const std::vector<records::SkillTool>& tools) {
  OrderedJson list = OrderedJson::array();
  for (const auto& tool : tools) list.push_back(storage::to_json(tool));
  return list;
}

// Writes `value` compactly and reads it with `reader` through platform::read_json. A failed read
// aborts with the text and the reader's error, so the caller always gets the record itself.
template <class Reader>
auto read_back(const OrderedJson& value, Reader reader) {
  const std::string text = platform::to_compact(value);
  auto record = platform::read_json(text, reader);
  FUZZ_CHECK(record.has_value(),
             "a written record does not read: " + text + " -> " + record.error().message);
  return std::move(*record);
}

// The same root is tried as each of three record kinds independently. Any kind that reads must
// read back equal from JSON rebuilt out of its fields.
void check_skill_records(const JsonDocument& document) {
  const auto root = document.root();
  if (auto tool = storage::read_skill_tool(root)) {
    FUZZ_CHECK(read_back(storage::to_json(*tool), storage::read_skill_tool) == *tool,
               "a skill tool reads back differently");
  }
  if (auto input = storage::read_create_skill_input(root)) {
    // The four required fields are always written; parameters and tags are added only when
    // present.
    OrderedJson out = {{"name", input->name},
                       {"description", input->description},
                       {"systemPrompt", input->system_prompt},
                       {"tools", written(input->tools)}};
    if (input->parameters) out["parameters"] = OrderedJson(*input->parameters);
    if (input->tags) out["tags"] = *input->tags;
    const auto again = read_back(out, storage::read_create_skill_input);
    FUZZ_CHECK(again.name == input->name && again.description == input->description &&
                   again.system_prompt == input->system_prompt && again.tools == input->tools &&
                   again.parameters == input->parameters && again.tags == input->tags,
               "a skill input reads back differently: " + platform::to_compact(out));
  }
  if (auto update = storage::read_update_skill_input(root)) {
    // Every field of an update is optional, so the object holds only the fields that are set; an
    // update with none set writes {}.
    OrderedJson out = OrderedJson::object();
    if (update->name) out["name"] = *update->name;
    if (update->description) out["description"] = *update->description;
    if (update->system_prompt) out["systemPrompt"] = *update->system_prompt;
    if (update->tools) out["tools"] = written(*update->tools);
    if (update->parameters) out["parameters"] = OrderedJson(*update->parameters);
    if (update->tags) out["tags"] = *update->tags;
    const auto again = read_back(out, storage::read_update_skill_input);
    FUZZ_CHECK(again.name == update->name && again.description == update->description &&
                   again.system_prompt == update->system_prompt && again.tools == update->tools &&
                   again.parameters == update->parameters && again.tags == update->tags,
               "a skill update reads back differently: " + platform::to_compact(out));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_document(text);
  check_tool_calls(text);
  check_response(text);
  // The skill readers take a parsed root rather than text, so the text is parsed again here. The
  // function returns 0 every time; findings come only from failed checks and sanitizer reports.
  if (auto document = JsonDocument::parse(text)) check_skill_records(*document);
  return 0;
}
