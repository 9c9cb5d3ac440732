// Skills: the records, their JSON forms and the `skills` table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

using platform::Json;
using platform::OrderedJson;

struct SkillTool {
  std::string name;
  std::string description;
  // "file_read", "file_write", "shell" or "http"; not validated here.
  std::string tool_type;
  Json parameters;  // required; any JSON value
  std::optional<Json> defaults;
  bool operator==(const SkillTool&) const = default;
};

struct Skill {
  std::string id;
  std::string name;
  std::string description;
  std::int64_t version = 1;
  std::string system_prompt;
  std::vector<SkillTool> tools;
  std::optional<Json> parameters;
  std::vector<std::string> tags;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Skill&) const = default;
};

struct CreateSkillInput {
  std::string name;
  std::string description;
  std::string system_prompt;
  std::vector<SkillTool> tools;
  std::optional<Json> parameters;
  std::optional<std::vector<std::string>> tags;
};

// Every field optional; absent (or null) keeps the stored value.
struct UpdateSkillInput {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::optional<std::vector<SkillTool>> tools;
  std::optional<Json> parameters;
  std::optional<std::vector<std::string>> tags;
};

// ---- JSON ----

// Written form: "name", "description", "toolType", "parameters", "defaults" (null when absent).
OrderedJson to_json(const SkillTool& tool);
// Camel-case members in field order: "id", "name", "description", "version", "systemPrompt",
// "tools", "parameters", "tags", "createdAt", "updatedAt".
OrderedJson to_json(const Skill& skill);

// Input readers; "tool_type" and "system_prompt" are accepted beside the camel-case names.
Result<SkillTool> read_skill_tool(const platform::JsonValue& value);
Result<CreateSkillInput> read_create_skill_input(const platform::JsonValue& value);
Result<UpdateSkillInput> read_update_skill_input(const platform::JsonValue& value);

// ---- store ----

Result<Skill> create_skill(Pool& pool, const CreateSkillInput& input);
Result<Skill> get_skill(Pool& pool, std::string_view id);
// Most recently updated first.
Result<std::vector<Skill>> list_skills(Pool& pool);
Result<std::vector<Skill>> load_all_skills(Pool& pool);
Result<Skill> update_skill(Pool& pool, std::string_view id, const UpdateSkillInput& input);
// Deleting an id that has no row is not an error.
Result<void> delete_skill(Pool& pool, std::string_view id);

}  // namespace pavonix::storage
