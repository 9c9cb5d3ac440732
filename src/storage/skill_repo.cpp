/*
 * Stores skills in the skills table, keeping tools, parameters, tags and metadata as compact JSON
 * text and decoding them again on every read through skill_from_row. Every write reads the row
 * back with the same select, so callers get the values the database settled on, including columns
 * the insert leaves out. update_skill merges an UpdateSkillInput into the current row, while
 * replace_skill overwrites every field; both read and write inside one transaction and raise the
 * version by one. Decoding is forgiving: stored JSON that does not parse gives an empty or absent
 * field rather than a failed read.
 */
#include "storage/skill_repo.hpp"

#include <fmt/format.h>

#include "platform/json_reader.hpp"
#include "platform/uuid.hpp"
#include "storage/skill_json.hpp"

namespace pavonix::storage {

using platform::Json;
using platform::JsonDocument;
using platform::JsonValue;
using platform::OrderedJson;
using records::CreateSkillInput;
using records::Skill;
using records::SkillTool;
using records::UpdateSkillInput;

namespace {

// This column order is the index order skill_from_row reads, from 0 for id to 14 for has_files;
// adding or moving a column means changing both.
#define PAVONIX_SKILL_COLUMNS                                                               \
  "id, name, description, version, system_prompt, tools_json, parameters_json, tags_json, " \
  "created_at, updated_at, license, compatibility, metadata_json, allowed_tools, has_files"

constexpr std::string_view kSelectSkill =
    "SELECT " PAVONIX_SKILL_COLUMNS " FROM skills WHERE id = ?";
constexpr std::string_view kListSkills =
    "SELECT " PAVONIX_SKILL_COLUMNS " FROM skills ORDER BY updated_at DESC";
// version, created_at and updated_at are not given, so a new row gets them from the table's
// definition.
constexpr std::string_view kInsertSkill =
    "INSERT INTO skills (id, name, description, system_prompt, tools_json, parameters_json, "
    "tags_json, license, compatibility, metadata_json, allowed_tools, has_files) VALUES (?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?)";
// This statement leaves license, compatibility, metadata_json, allowed_tools and has_files as
// stored and takes the new version from the caller; kReplaceSkill sets all of them and raises the
// version in SQL.
constexpr std::string_view kUpdateSkill =
    "UPDATE skills SET name = ?, description = ?, version = ?, system_prompt = ?, tools_json = "
    "?, parameters_json = ?, tags_json = ?, updated_at = datetime('now') WHERE id = ?";
constexpr std::string_view kReplaceSkill =
    "UPDATE skills SET name = ?, description = ?, version = version + 1, system_prompt = ?, "
    "tools_json = ?, parameters_json = ?, tags_json = ?, license = ?, compatibility = ?, "
    "metadata_json = ?, allowed_tools = ?, has_files = ?, updated_at = datetime('now') WHERE id "
    "= ?";
constexpr std::string_view kDeleteSkill = "DELETE FROM skills WHERE id = ?";

std::string encode_tools(const std::vector<SkillTool>& tools) {
  OrderedJson list = OrderedJson::array();
  for (const auto& tool : tools) list.push_back(to_json(tool));
  return platform::to_compact(list);
}

// An absent value becomes a NULL column, not the JSON text null.
std::optional<std::string> encode_optional(const std::optional<Json>& value) {
  if (!value) return std::nullopt;
  return platform::to_compact(*value);
}

std::string encode_tags(const std::vector<std::string>& tags) {
  return platform::to_compact(Json(tags));
}

// Stored JSON that does not decode loses only its own field: the read still succeeds.
std::vector<SkillTool> decode_tools(const std::optional<std::string>& text) {
  if (!text) return {};
  auto tools = platform::read_json(
      *text, [](const JsonValue& v) { return platform::read_list(v, read_skill_tool); });
  return tools ? std::move(*tools) : std::vector<SkillTool>{};
}

std::optional<Json> decode_parameters(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto doc = JsonDocument::parse(*text);
  if (!doc) return std::nullopt;
  return doc->value();
}

std::vector<std::string> decode_tags(const std::optional<std::string>& text) {
  if (!text) return {};
  auto tags = platform::read_json(*text, [](const JsonValue& v) { return v.strings(); });
  return tags ? std::move(*tags) : std::vector<std::string>{};
}

// An empty map is stored as NULL, which decode_metadata reads back as an empty map.
std::optional<std::string> encode_metadata(const std::map<std::string, std::string>& metadata) {
  if (metadata.empty()) return std::nullopt;
  return platform::to_compact(Json(metadata));
}

// Anything but a JSON object gives an empty map, and members whose values are not strings are
// dropped, so {"a": "x", "b": 2} reads back as just a.
std::map<std::string, std::string> decode_metadata(const std::optional<std::string>& text) {
  std::map<std::string, std::string> metadata;
  if (!text) return metadata;
  auto doc = JsonDocument::parse(*text);
  if (!doc || !doc->value().is_object()) return metadata;
  for (const auto& [key, value] : doc->value().items()) {
    if (value.is_string()) metadata[key] = value.get<std::string>();
  }
  return metadata;
}

Skill skill_from_row(const Row& row) {
  Skill skill;
  skill.id = row.text_or_empty(0);
  skill.name = row.text_or_empty(1);
  skill.description = row.text_or_empty(2);
  skill.version = row.integer(3);
  skill.system_prompt = row.text_or_empty(4);
  skill.tools = decode_tools(row.text(5));
  skill.parameters = decode_parameters(row.text(6));
  skill.tags = decode_tags(row.text(7));
  skill.created_at = row.text_or_empty(8);
  skill.updated_at = row.text_or_empty(9);
  skill.license = row.text(10);
  skill.compatibility = row.text(11);
  skill.metadata = decode_metadata(row.text(12));
  skill.allowed_tools = row.text(13);
  // has_files is written as 0 or 1; any non-zero value reads as true.
  skill.has_files = row.integer(14) != 0;
  return skill;
}

}  // namespace

// ---- store ----

Result<Skill> create_skill(Pool& pool, const CreateSkillInput& input) {
  std::string id = platform::new_uuid_v4();
  std::string tools_json = encode_tools(input.tools);
  std::optional<std::string> parameters_json = encode_optional(input.parameters);
  // Absent tags leave tags_json NULL here, whereas update and replace always store an array; both
  // read back as an empty list.
  std::optional<std::string> tags_json;
  if (input.tags) tags_json = encode_tags(*input.tags);
  PAVONIX_TRY(pool.execute(
      kInsertSkill,
      {id, input.name, input.description, input.system_prompt, tools_json, parameters_json,
       tags_json, input.license, input.compatibility, encode_metadata(input.metadata),
       input.allowed_tools, std::int64_t{input.has_files ? 1 : 0}}));
  // Reads the row back so the result carries the new id and the values the table filled in.
  return get_skill(pool, id);
}

Result<Skill> get_skill(Pool& pool, std::string_view id) {
  return pool.fetch_one<Skill>(kSelectSkill, {id}, skill_from_row);
}

Result<std::vector<Skill>> list_skills(Pool& pool) {
  return pool.fetch_all<Skill>(kListSkills, {}, skill_from_row);
}

Result<std::vector<Skill>> load_all_skills(Pool& pool) {
  return list_skills(pool);
}

Result<Skill> update_skill(Pool& pool, std::string_view id, const UpdateSkillInput& input) {
  // The read and the write in one transaction, so a concurrent update cannot be lost.
  auto tx = PAVONIX_TRY(pool.begin());
  // An id with no row fails here, before anything is written.
  Skill current = PAVONIX_TRY(tx.fetch_one<Skill>(kSelectSkill, {id}, skill_from_row));
  const std::string& name = input.name ? *input.name : current.name;
  const std::string& description = input.description ? *input.description : current.description;
  const std::string& system_prompt =
      input.system_prompt ? *input.system_prompt : current.system_prompt;
  const auto& tools = input.tools ? *input.tools : current.tools;
  // Parameters stay optional: when neither the input nor the stored skill has them, the column is
  // set to NULL.
  const auto& parameters = input.parameters ? input.parameters : current.parameters;
  const auto& tags = input.tags ? *input.tags : current.tags;

  std::string tools_json = encode_tools(tools);
  std::optional<std::string> parameters_json = encode_optional(parameters);
  std::string tags_json = encode_tags(tags);  // an update always stores an array
  PAVONIX_TRY(tx.execute(kUpdateSkill, {name, description, current.version + 1, system_prompt,
                                        tools_json, parameters_json, tags_json, id}));
  // Read back inside the transaction, so the result is the row as this update left it.
  Skill updated = PAVONIX_TRY(tx.fetch_one<Skill>(kSelectSkill, {id}, skill_from_row));
  PAVONIX_TRY(tx.commit());
  return updated;
}

Result<Skill> replace_skill(Pool& pool, std::string_view id, const CreateSkillInput& input) {
  auto tx = PAVONIX_TRY(pool.begin());
  std::string tools_json = encode_tools(input.tools);
  std::optional<std::string> parameters_json = encode_optional(input.parameters);
  std::string tags_json = encode_tags(input.tags.value_or(std::vector<std::string>{}));
  const auto changed = PAVONIX_TRY(
      tx.execute(kReplaceSkill,
                 {input.name, input.description, input.system_prompt, tools_json, parameters_json,
                  tags_json, input.license, input.compatibility, encode_metadata(input.metadata),
                  input.allowed_tools, std::int64_t{input.has_files ? 1 : 0}, id}));
  // No row matched the id; the not_found failure returns before commit, so nothing is committed.
  if (changed == 0) return fail(std::string(kNoRowsMessage), ErrorKind::not_found);
  Skill replaced = PAVONIX_TRY(tx.fetch_one<Skill>(kSelectSkill, {id}, skill_from_row));
  PAVONIX_TRY(tx.commit());
  return replaced;
}

Result<void> delete_skill(Pool& pool, std::string_view id) {
  PAVONIX_TRY(pool.execute(kDeleteSkill, {id}));
  return {};
}

}  // namespace pavonix::storage
