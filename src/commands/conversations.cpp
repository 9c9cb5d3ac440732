/*
 * Implements the conversation commands by checking their arguments here and passing the work to
 * storage, answering storage's records as JSON or, for export, a small file object. Limits go
 * through one checker that accepts only whole numbers within each command's bound. Deleting first
 * asks the task manager whether a turn of the conversation is still running.
 */
#include "commands/conversations.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "storage/conversation_catalog.hpp"
#include "storage/conversation_export.hpp"
#include "storage/conversation_repo.hpp"

namespace pavonix::commands {

namespace {

// Upper bounds for `limit`: list allows up to 1000, search up to 200 and takes 50 when absent.
constexpr std::int64_t kMaxListLimit = 1000;
constexpr std::int64_t kDefaultSearchLimit = 50;
constexpr std::int64_t kMaxSearchLimit = 200;

// `key` as a whole number from 1 to `max`; nullopt when absent or null.
Result<std::optional<std::int64_t>> read_limit(const CommandArgs& args, std::string_view key,
                                               std::int64_t max) {
  auto value = PAVONIX_TRY(args.optional_value(key));
  if (!value) return std::nullopt;
  // Parsed whole numbers of zero and above are unsigned, others signed; no fractions.
  const auto& json = value->json();
  // For unsigned values, subtracting 1 makes zero wrap to the largest value, so one comparison
  // covers both ends: 0 is refused, 1 gives 0 < 1000 and passes, 1000 gives 999 and passes, 1001
  // gives 1000 and is refused. Signed values such as negatives are compared directly; fractions
  // and non-numbers are refused.
  const bool in_range =
      json.is_number_unsigned()  ? json.get<std::uint64_t>() - 1 < static_cast<std::uint64_t>(max)
      : json.is_number_integer() ? json.get<std::int64_t>() >= 1 && json.get<std::int64_t>() <= max
                                 : false;
  if (!in_range) {
    return fail(fmt::format("`{}` must be a whole number from 1 to {}", key, max),
                ErrorKind::invalid_argument);
  }
  // Only reached for values from 1 to max, so the value fits in std::int64_t.
  return json.get<std::int64_t>();
}

// A turn of the conversation is running (as the task manager knows the turns).
bool turn_running(const AppState& state, std::string_view conversation_id) {
  // Checks a copy of the list; tasks kept after they finish carry another status and do not count.
  auto tasks = state.task_manager.list_tasks();
  return std::any_of(tasks.begin(), tasks.end(), [&](const records::TaskInfo& task) {
    return task.status == "running" && task.conversation_id == conversation_id;
  });
}

OrderedJson exported_file(std::string name, std::string_view mime_type, std::string content) {
  OrderedJson out = OrderedJson::object();
  out["fileName"] = std::move(name);
  out["mimeType"] = mime_type;
  out["content"] = std::move(content);
  return out;
}

}  // namespace

Result<OrderedJson> conversation_list(AppState& state, const CommandArgs& args) {
  storage::ConversationPage page;
  page.limit = PAVONIX_TRY(read_limit(args, "limit", kMaxListLimit));
  page.before = PAVONIX_TRY(args.optional_string("before"));
  return json_array(PAVONIX_TRY(storage::list_conversations(*state.db, page)));
}

Result<OrderedJson> conversation_messages(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("conversationId"));
  return json_array(PAVONIX_TRY(storage::get_messages(*state.db, id)));
}

Result<OrderedJson> conversation_rename(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("conversationId"));
  auto title = PAVONIX_TRY(args.string("title"));
  return to_json(PAVONIX_TRY(storage::rename_conversation(*state.db, id, title)));
}

Result<OrderedJson> conversation_delete(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("conversationId"));
  // Refused with the same conflict that start_answering_again gives, before anything is deleted.
  if (turn_running(state, id)) {
    return fail("A turn of this conversation is running; stop it first", ErrorKind::conflict);
  }
  PAVONIX_TRY(storage::delete_conversation(*state.db, id));
  return OrderedJson(nullptr);
}

Result<OrderedJson> conversation_search(AppState& state, const CommandArgs& args) {
  auto query = PAVONIX_TRY(args.string("query"));
  auto limit = PAVONIX_TRY(read_limit(args, "limit", kMaxSearchLimit));
  return json_array(
      PAVONIX_TRY(storage::search_messages(*state.db, query, limit.value_or(kDefaultSearchLimit))));
}

Result<OrderedJson> conversation_export(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("conversationId"));
  auto format = PAVONIX_TRY(args.string("format"));
  // The format is checked before the archive is loaded, so a bad format never touches the
  // database.
  if (format != "markdown" && format != "json") {
    return fail("`format` must be `markdown` or `json`", ErrorKind::invalid_argument);
  }
  auto archive = PAVONIX_TRY(storage::load_conversation_archive(*state.db, id));
  // One title serves both the file name and the Markdown text, so they agree.
  auto title = storage::display_title(archive);
  if (format == "markdown") {
    return exported_file(storage::export_file_name(title, ".md"), "text/markdown",
                         storage::archive_to_markdown(archive, title));
  }
  return exported_file(storage::export_file_name(title, ".json"), "application/json",
                       storage::archive_to_json(archive));
}

Result<OrderedJson> conversation_import(AppState& state, const CommandArgs& args) {
  auto text = PAVONIX_TRY(args.string("json"));
  auto archive = PAVONIX_TRY(storage::read_archive_json(text));
  // The summary is read back by the id storage assigned, not taken from the imported archive.
  auto id = PAVONIX_TRY(storage::store_conversation_archive(*state.db, archive));
  return to_json(PAVONIX_TRY(storage::get_conversation_summary(*state.db, id)));
}

}  // namespace pavonix::commands
