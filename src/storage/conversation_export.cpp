/*
 * Turns a stored conversation archive into Markdown for reading or into JSON for later import,
 * reads that JSON back with strict checks, and makes a file name from a title. Markdown is built
 * as a list of blocks joined by blank lines; the tool calls of earlier messages are remembered by
 * id so that a later tool result can name its tool. The JSON writer and reader share the same
 * camelCase keys, and reading checks format and version first, then stops at the first problem and
 * reports its path, such as `messages[3].createdAt`. File names lose characters file systems
 * refuse, surrounding dots and spaces, excess length and device names.
 */
#include "storage/conversation_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <vector>

#include "ai/wire.hpp"
#include "platform/json_reader.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "storage/conversation_catalog.hpp"

namespace pavonix::storage {

using platform::JsonObject;
using platform::JsonValue;
using platform::OrderedJson;
using records::ConversationArchive;
using records::ConversationRecord;
using records::MessageDto;

namespace {

// Used both as the Markdown heading and as the file name when there is no title.
constexpr std::string_view kUntitled = "Untitled conversation";
// Counted in characters through utf8_prefix, not bytes, and applied after reserved characters are
// replaced.
constexpr std::size_t kFileNameCharacters = 100;

// ---- Markdown ----

std::size_t longest_backtick_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    // Any other character resets the run; for "a``b`" the runs go 1, 2, 0, 1, so the longest is 2.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// A fenced block whose fence is longer than any run of backticks in `text`.
std::string fenced(std::string_view text, std::string_view info = "") {
  // At least three backticks, and one more than the longest run inside, so text holding ``` gets a
  // fence of four that nothing in the text can close early.
  const std::string fence(std::max<std::size_t>(3, longest_backtick_run(text) + 1), '`');
  std::string block = fence + std::string(info) + "\n" + std::string(text);
  // The closing fence must start its own line; empty text already ends with the newline after the
  // opening fence.
  if (!text.empty() && !text.ends_with('\n')) block += '\n';
  return block + fence;
}

// Inline code that shows `text` whatever backticks it holds.
std::string inline_code(std::string_view text) {
  const std::size_t run = longest_backtick_run(text);
  // With backticks inside, the ticks are one longer than their longest run and padded with spaces,
  // so "a`b" becomes "`` a`b ``" and a backtick at either end of the text cannot merge with the
  // ticks.
  if (run == 0) return fmt::format("`{}`", text);
  const std::string ticks(run + 1, '`');
  return fmt::format("{} {} {}", ticks, text, ticks);
}

std::string heading_for(std::string_view role) {
  if (role == "user") return "## User";
  if (role == "assistant") return "## Assistant";
  if (role == "tool") return "## Tool";
  if (role == "system") return "## System";
  // A role outside the four known ones is shown as it is.
  return fmt::format("## {}", role);
}

std::string one_line(std::string_view text) {
  std::string line(text);
  // Line breaks become spaces so the title cannot end the heading early.
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return line;
}

// The model's reasoning as a quote above its answer, so it reads as an aside.
std::string thinking_block(std::string_view reasoning) {
  std::string block = "> **Thinking**\n>";
  std::size_t start = 0;
  // The `<=` lets the loop also visit the piece after the last newline, even an empty one: "a\n"
  // gives "> a" and then a bare ">". find answers npos on the last piece and min clamps it to the
  // size; start then passes the size and the loop ends.
  while (start <= reasoning.size()) {
    const std::size_t end = std::min(reasoning.find('\n', start), reasoning.size());
    const std::string_view line = reasoning.substr(start, end - start);
    // An empty line gets a bare ">" so the quote goes on without a trailing space.
    block += line.empty() ? "\n>" : fmt::format("\n> {}", line);
    start = end + 1;
  }
  return block;
}

// A tool call as people read it: its name and its arguments, decoded when they are JSON.
std::string call_block(const records::ToolCall& call) {
  OrderedJson shown = OrderedJson::object();
  shown["name"] = call.function.name;
  // Parsed without throwing; a discarded value means the arguments are not JSON, and they are then
  // shown as their original string.
  auto arguments = OrderedJson::parse(call.function.arguments, nullptr, false);
  shown["arguments"] = arguments.is_discarded() ? OrderedJson(call.function.arguments) : arguments;
  // Indented by two, non-ASCII written as is, and ill-formed UTF-8 replaced instead of throwing.
  return fenced(shown.dump(2, ' ', false, OrderedJson::error_handler_t::replace), "json");
}

// ---- JSON ----

OrderedJson optional_text(const std::optional<std::string>& text) {
  // An absent text is written as null, so the key is always present.
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson usage_json(const records::TokenUsage& usage) {
  OrderedJson out = OrderedJson::object();
  out["promptTokens"] = usage.prompt_tokens;
  out["completionTokens"] = usage.completion_tokens;
  out["totalTokens"] = usage.total_tokens;
  return out;
}

// An answer's reasoning, its time and usage, written only when it has them.
void write_details(OrderedJson& message, const records::AnswerDetails& details) {
  // Unlike content, these keys are left out entirely when absent; read_details reads each of them
  // as optional.
  if (details.reasoning) message["reasoning"] = *details.reasoning;
  if (details.reasoning_ms) message["reasoningMs"] = *details.reasoning_ms;
  if (details.usage) message["usage"] = usage_json(*details.usage);
}

Error not_an_export() {
  return Error("The file is not a Pavonix conversation export", ErrorKind::invalid_argument);
}

Error invalid_at(std::string_view where, std::string_view why) {
  return Error(fmt::format("The conversation export is not valid: `{}`: {}", where, why),
               ErrorKind::invalid_argument);
}

// The value of `read`, or its error as the reason `where` is invalid.
template <class T>
Result<T> at(std::string_view where, Result<T>&& read) {
  // The reader's own message becomes the reason, prefixed by the path it applies to.
  if (!read) return std::unexpected(invalid_at(where, read.error().message));
  return std::move(read);
}

// The form SQLite's datetime() writes: "YYYY-MM-DD HH:MM:SS".
bool is_stored_time(std::string_view text) {
  // Each 'd' stands for any digit and every other character must match exactly; only the shape is
  // checked, so "9999-99-99 99:99:99" passes.
  constexpr std::string_view pattern = "dddd-dd-dd dd:dd:dd";
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

Result<std::string> read_time(const JsonObject& object, std::string_view key,
                              const std::string& where) {
  auto text = PAVONIX_TRY(at(where, object.required_string(key)));
  if (!is_stored_time(text)) {
    return std::unexpected(
        invalid_at(where, fmt::format("`{}` is not a time of the form YYYY-MM-DD HH:MM:SS", text)));
  }
  return text;
}

Result<std::string> read_id(const JsonObject& object, const std::string& where) {
  auto id = PAVONIX_TRY(at(where, object.required_string("id")));
  // An empty id is refused here; read_archive_json also refuses a message id used twice.
  if (id.empty()) return std::unexpected(invalid_at(where, "the id is empty"));
  return id;
}

Result<ConversationRecord> read_conversation(const JsonValue& value) {
  const std::string where = "conversation";
  auto object = PAVONIX_TRY(at(where, value.object("a conversation")));
  ConversationRecord record;
  record.id = PAVONIX_TRY(read_id(object, where + ".id"));
  record.title = PAVONIX_TRY(at(where + ".title", object.optional_string("title")));
  if (record.title) {
    // The title is checked on its trimmed form but kept as given: it may not be blank, the same
    // rule a rename applies.
    std::string_view trimmed = platform::trim_whitespace(*record.title);
    if (trimmed.empty()) return std::unexpected(invalid_at(where + ".title", "the title is blank"));
    // utf8_prefix cuts at kMaxTitleCharacters characters, so a result shorter than the trimmed
    // title means more characters remain.
    if (platform::utf8_prefix(trimmed, kMaxTitleCharacters).size() < trimmed.size()) {
      return std::unexpected(invalid_at(
          where + ".title", fmt::format("longer than {} characters", kMaxTitleCharacters)));
    }
  }
  record.mode = PAVONIX_TRY(at(where + ".mode", object.required_string("mode")));
  if (record.mode.empty()) return std::unexpected(invalid_at(where + ".mode", "the mode is empty"));
  record.created_at = PAVONIX_TRY(read_time(object, "createdAt", where + ".createdAt"));
  record.updated_at = PAVONIX_TRY(read_time(object, "updatedAt", where + ".updatedAt"));
  return record;
}

Result<std::optional<std::int64_t>> read_count(const JsonObject& object, std::string_view key,
                                               const std::string& where) {
  auto value = PAVONIX_TRY(at(where, object.optional(key)));
  if (!value) return std::nullopt;
  // A value that is not an integer is refused by i64 with its own message; negative counts are
  // refused below.
  const auto count = PAVONIX_TRY(at(where, value->i64()));
  if (count < 0) return std::unexpected(invalid_at(where, "a count below zero"));
  return count;
}

Result<records::AnswerDetails> read_details(const JsonObject& object, const std::string& where) {
  records::AnswerDetails details;
  details.reasoning = PAVONIX_TRY(at(where + ".reasoning", object.optional_string("reasoning")));
  details.reasoning_ms = PAVONIX_TRY(read_count(object, "reasoningMs", where + ".reasoningMs"));
  auto usage = PAVONIX_TRY(at(where + ".usage", object.optional("usage")));
  if (!usage) return details;
  const std::string at_usage = where + ".usage";
  auto counts = PAVONIX_TRY(at(at_usage, usage->object("token counts")));
  records::TokenUsage read;
  // Inside a present usage object a missing count becomes 0, whereas a missing usage object leaves
  // details.usage empty.
  read.prompt_tokens =
      PAVONIX_TRY(read_count(counts, "promptTokens", at_usage + ".promptTokens")).value_or(0);
  read.completion_tokens =
      PAVONIX_TRY(read_count(counts, "completionTokens", at_usage + ".completionTokens"))
          .value_or(0);
  read.total_tokens =
      PAVONIX_TRY(read_count(counts, "totalTokens", at_usage + ".totalTokens")).value_or(0);
  details.usage = read;
  return details;
}

Result<MessageDto> read_message(const JsonValue& value, std::size_t index) {
  const std::string where = fmt::format("messages[{}]", index);
  auto object = PAVONIX_TRY(at(where, value.object("a message")));
  MessageDto message;
  message.id = PAVONIX_TRY(read_id(object, where + ".id"));
  message.role = PAVONIX_TRY(at(where + ".role", object.required_string("role")));
  static const std::set<std::string, std::less<>> kRoles = {"system", "user", "assistant", "tool"};
  // The role must match one of the four names exactly, case included.
  if (!kRoles.contains(message.role)) {
    return std::unexpected(invalid_at(
        where + ".role", fmt::format("unknown role `{}`: expected one of `system` `user` "
                                     "`assistant` `tool`",
                                     message.role)));
  }
  message.content = PAVONIX_TRY(at(where + ".content", object.optional_string("content")));
  message.tool_calls_json =
      PAVONIX_TRY(at(where + ".toolCallsJson", object.optional_string("toolCallsJson")));
  message.tool_call_id =
      PAVONIX_TRY(at(where + ".toolCallId", object.optional_string("toolCallId")));
  message.created_at = PAVONIX_TRY(read_time(object, "createdAt", where + ".createdAt"));
  // The details are read from the message object itself, so their paths look like
  // `messages[2].reasoningMs`.
  message.details = PAVONIX_TRY(read_details(object, where));
  return message;
}

Result<void> check_format(const JsonObject& root) {
  auto format = root.optional_string("format");
  // A missing format, one of another type or one with another value all mean the file is not an
  // export at all, so no path is reported; the version is read only once the format matches.
  if (!format || !*format || **format != kExportFormat) return std::unexpected(not_an_export());
  auto version = PAVONIX_TRY(at("version", root.required("version")));
  auto number = PAVONIX_TRY(at("version", version.i64()));
  if (number != kExportVersion) {
    return fail(fmt::format("This conversation export has version {}; this version of Pavonix "
                            "reads version {}",
                            number, kExportVersion),
                ErrorKind::invalid_argument);
  }
  return {};
}

// ---- file names ----

bool is_reserved_character(char c) {
  // Control bytes, DEL and the characters file systems refuse in names; bytes from 0x80 up pass,
  // so UTF-8 sequences stay whole.
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
         std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
}

// Names Windows keeps for devices, whatever the extension.
bool is_device_name(std::string_view name) {
  // The stem runs up to the first dot, with trailing spaces dropped: "con .txt" and "nul.tar.gz"
  // both give device stems.
  std::string stem(name.substr(0, name.find('.')));
  while (stem.ends_with(' ')) stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const std::set<std::string, std::less<>> kDevices = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  return kDevices.contains(stem);
}

// Without spaces and dots at either end: a leading dot hides a file, a trailing one or a
// trailing space is dropped by Windows.
std::string_view trim_spaces_and_dots(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '.')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string archive_to_markdown(const ConversationArchive& archive,
                                const std::optional<std::string>& title) {
  std::vector<std::string> blocks;
  // The title is flattened to one line; an absent title gives "# Untitled conversation".
  blocks.push_back("# " + one_line(title.value_or(std::string(kUntitled))));
  // Filled while walking the messages in order, so a tool result finds its tool's name only when
  // the call came before it.
  std::map<std::string, std::string, std::less<>> call_names;  // tool call id -> tool name
  for (const auto& message : archive.messages) {
    blocks.push_back(heading_for(message.role));
    if (message.role == "tool") {
      // With no tool_call_id, or an id no earlier call used, the label is a plain "Result:".
      auto name = message.tool_call_id ? call_names.find(*message.tool_call_id) : call_names.end();
      blocks.push_back(name != call_names.end()
                           ? fmt::format("Result of {}:", inline_code(name->second))
                           : std::string("Result:"));
      // Tool output is fenced so it shows literally, whatever Markdown it holds.
      blocks.push_back(fenced(message.content.value_or("")));
      continue;
    }
    // Reasoning goes before the answer's text, and empty reasoning or content adds no block.
    if (message.details.reasoning && !message.details.reasoning->empty())
      blocks.push_back(thinking_block(*message.details.reasoning));
    if (message.content && !message.content->empty()) blocks.push_back(*message.content);
    if (!message.tool_calls_json) continue;
    // When the stored calls cannot be read, the raw JSON is shown in a fence instead.
    auto calls = ai::read_tool_calls(*message.tool_calls_json);
    if (!calls) {
      blocks.push_back(fenced(*message.tool_calls_json, "json"));  // shown as stored
      continue;
    }
    for (const auto& call : *calls) {
      // A later call with the same id replaces the name remembered for it.
      call_names[call.id] = call.function.name;
      blocks.push_back(call_block(call));
    }
  }
  std::string markdown;
  for (const auto& block : blocks) {
    // Blocks are joined by one blank line, and the document ends with a single newline.
    if (!markdown.empty()) markdown += "\n\n";
    markdown += block;
  }
  return markdown + "\n";
}

std::string archive_to_json(const ConversationArchive& archive) {
  const auto& c = archive.conversation;
  OrderedJson conversation = OrderedJson::object();
  conversation["id"] = c.id;
  // An unset title is written as null, so an import keeps the conversation without a title.
  conversation["title"] = optional_text(c.title);
  conversation["mode"] = c.mode;
  conversation["createdAt"] = c.created_at;
  conversation["updatedAt"] = c.updated_at;
  OrderedJson messages = OrderedJson::array();
  for (const auto& m : archive.messages) {
    OrderedJson message = OrderedJson::object();
    message["id"] = m.id;
    message["role"] = m.role;
    message["content"] = optional_text(m.content);
    message["toolCallsJson"] = optional_text(m.tool_calls_json);
    message["toolCallId"] = optional_text(m.tool_call_id);
    message["createdAt"] = m.created_at;
    write_details(message, m.details);
    messages.push_back(std::move(message));
  }
  OrderedJson out = OrderedJson::object();
  // Written in insertion order, so format and version come first in the file.
  out["format"] = kExportFormat;
  out["version"] = kExportVersion;
  out["conversation"] = std::move(conversation);
  out["messages"] = std::move(messages);
  return out.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

Result<ConversationArchive> read_archive_json(std::string_view text) {
  // Text that does not parse and a root that is not an object are both reported as not an export,
  // with no path.
  auto doc = platform::JsonDocument::parse(text);
  if (!doc) return std::unexpected(not_an_export());
  auto root = doc->root().object("a conversation export");
  if (!root) return std::unexpected(not_an_export());
  PAVONIX_TRY(check_format(*root));

  ConversationArchive archive;
  // The outer read fails when the key is missing and the inner one when its content is invalid,
  // each with its own path.
  archive.conversation = PAVONIX_TRY(
      read_conversation(PAVONIX_TRY(at("conversation", root->required("conversation")))));
  auto list = PAVONIX_TRY(at("messages", root->required("messages")));
  auto items = PAVONIX_TRY(at("messages", list.array()));
  std::set<std::string, std::less<>> ids;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto message = PAVONIX_TRY(read_message(items[i], i));
    // A repeated message id is refused with the index of its second use: an id first used at index
    // 0 and again at index 1 is reported at `messages[1].id`.
    if (!ids.insert(message.id).second) {
      return std::unexpected(invalid_at(fmt::format("messages[{}].id", i),
                                        fmt::format("the id `{}` is used twice", message.id)));
    }
    archive.messages.push_back(std::move(message));
  }
  return archive;
}

std::string export_file_name(const std::optional<std::string>& title, std::string_view extension) {
  std::string cleaned;
  // Replaced byte by byte; bytes of multibyte characters are never reserved, so those characters
  // survive.
  for (char c : title.value_or("")) cleaned += is_reserved_character(c) ? '_' : c;
  // Trimmed before the cut so leading dots take no characters, then again because the cut may end
  // on a space or dot. "...Notes: v2?" becomes "Notes_ v2_".
  std::string_view name = trim_spaces_and_dots(cleaned);
  name = trim_spaces_and_dots(platform::utf8_prefix(name, kFileNameCharacters));
  // A title that is absent or made only of dots and spaces, such as "...", gives "Untitled
  // conversation".
  if (name.empty()) name = kUntitled;
  // A device name gets a leading underscore, "nul" becomes "_nul", before the extension is
  // appended.
  std::string file = is_device_name(name) ? "_" + std::string(name) : std::string(name);
  return file + std::string(extension);
}

}  // namespace pavonix::storage
