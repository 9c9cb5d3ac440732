#include "storage/skill_repo.hpp"

#include "platform/uuid.hpp"

namespace pavonix::storage {

using platform::JsonDocument;
using platform::JsonValue;

namespace {

constexpr std::string_view kSelectSkill =
    "SELECT id, name, description, version, system_prompt, tools_json, parameters_json, "
    "tags_json, created_at, updated_at FROM skills WHERE id = ?";
constexpr std::string_view kListSkills =
    "SELECT id, name, description, version, system_prompt, tools_json, parameters_json, "
    "tags_json, created_at, updated_at FROM skills ORDER BY updated_at DESC";
constexpr std::string_view kInsertSkill =
    "INSERT INTO skills (id, name, description, system_prompt, tools_json, parameters_json, "
    "tags_json) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateSkill =
    "UPDATE skills SET name = ?, description = ?, version = ?, system_prompt = ?, tools_json = "
    "?, parameters_json = ?, tags_json = ?, updated_at = datetime('now') WHERE id = ?";
constexpr std::string_view kDeleteSkill = "DELETE FROM skills WHERE id = ?";

Result<std::vector<SkillTool>> read_skill_tools(const JsonValue& value) {
  return read_list(value, read_skill_tool);
}

std::string encode_tools(const std::vector<SkillTool>& tools) {
  OrderedJson list = OrderedJson::array();
  for (const auto& tool : tools) list.push_back(to_json(tool));
  return platform::to_compact(list);
}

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
  auto tools = platform::read_json(*text, read_skill_tools);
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
  return skill;
}

Result<std::optional<std::vector<SkillTool>>> optional_tools(const platform::JsonObject& obj) {
  auto value = PAVONIX_TRY(obj.optional("tools"));
  if (!value) return std::nullopt;
  return PAVONIX_TRY(read_skill_tools(*value));
}

Result<std::optional<std::vector<std::string>>> optional_tags(const platform::JsonObject& obj) {
  auto value = PAVONIX_TRY(obj.optional("tags"));
  if (!value) return std::nullopt;
  return PAVONIX_TRY(value->strings());
}

}  // namespace

// ---- JSON ----

OrderedJson to_json(const SkillTool& tool) {
  OrderedJson out = OrderedJson::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  out["toolType"] = tool.tool_type;
  out["parameters"] = OrderedJson(tool.parameters);
  out["defaults"] = tool.defaults ? OrderedJson(*tool.defaults) : OrderedJson(nullptr);
  return out;
}

OrderedJson to_json(const Skill& skill) {
  OrderedJson tools = OrderedJson::array();
  for (const auto& tool : skill.tools) tools.push_back(to_json(tool));
  OrderedJson out = OrderedJson::object();
  out["id"] = skill.id;
  out["name"] = skill.name;
  out["description"] = skill.description;
  out["version"] = skill.version;
  out["systemPrompt"] = skill.system_prompt;
  out["tools"] = std::move(tools);
  out["parameters"] = skill.parameters ? OrderedJson(*skill.parameters) : OrderedJson(nullptr);
  out["tags"] = skill.tags;
  out["createdAt"] = skill.created_at;
  out["updatedAt"] = skill.updated_at;
  return out;
}

Result<SkillTool> read_skill_tool(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct SkillTool"));
  SkillTool tool;
  tool.name = PAVONIX_TRY(obj.required_string("name"));
  tool.description = PAVONIX_TRY(obj.required_string("description"));
  tool.tool_type = PAVONIX_TRY(obj.required_string("toolType", {"tool_type"}));
  tool.parameters = PAVONIX_TRY(obj.required_json("parameters"));
  tool.defaults = PAVONIX_TRY(obj.optional_json("defaults"));
  return tool;
}

Result<CreateSkillInput> read_create_skill_input(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct CreateSkillInput"));
  CreateSkillInput input;
  input.name = PAVONIX_TRY(obj.required_string("name"));
  input.description = PAVONIX_TRY(obj.required_string("description"));
  input.system_prompt = PAVONIX_TRY(obj.required_string("systemPrompt", {"system_prompt"}));
  input.tools = PAVONIX_TRY(read_skill_tools(PAVONIX_TRY(obj.required("tools"))));
  input.parameters = PAVONIX_TRY(obj.optional_json("parameters"));
  input.tags = PAVONIX_TRY(optional_tags(obj));
  return input;
}

Result<UpdateSkillInput> read_update_skill_input(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct UpdateSkillInput"));
  UpdateSkillInput input;
  input.name = PAVONIX_TRY(obj.optional_string("name"));
  input.description = PAVONIX_TRY(obj.optional_string("description"));
  input.system_prompt = PAVONIX_TRY(obj.optional_string("systemPrompt"));
  input.tools = PAVONIX_TRY(optional_tools(obj));
  input.parameters = PAVONIX_TRY(obj.optional_json("parameters"));
  input.tags = PAVONIX_TRY(optional_tags(obj));
  return input;
}

// ---- store ----

Result<Skill> create_skill(Pool& pool, const CreateSkillInput& input) {
  std::string id = platform::new_uuid_v4();
  std::string tools_json = encode_tools(input.tools);
  std::optional<std::string> parameters_json = encode_optional(input.parameters);
  std::optional<std::string> tags_json;
  if (input.tags) tags_json = encode_tags(*input.tags);
  PAVONIX_TRY(pool.execute(kInsertSkill, {id, input.name, input.description, input.system_prompt,
                                          tools_json, parameters_json, tags_json}));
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
  Skill current = PAVONIX_TRY(get_skill(pool, id));
  const std::string& name = input.name ? *input.name : current.name;
  const std::string& description = input.description ? *input.description : current.description;
  const std::string& system_prompt =
      input.system_prompt ? *input.system_prompt : current.system_prompt;
  const auto& tools = input.tools ? *input.tools : current.tools;
  const auto& parameters = input.parameters ? input.parameters : current.parameters;
  const auto& tags = input.tags ? *input.tags : current.tags;

  std::string tools_json = encode_tools(tools);
  std::optional<std::string> parameters_json = encode_optional(parameters);
  std::string tags_json = encode_tags(tags);  // an update always stores an array
  PAVONIX_TRY(pool.execute(kUpdateSkill, {name, description, current.version + 1, system_prompt,
                                          tools_json, parameters_json, tags_json, id}));
  return get_skill(pool, id);
}

Result<void> delete_skill(Pool& pool, std::string_view id) {
  PAVONIX_TRY(pool.execute(kDeleteSkill, {id}));
  return {};
}

}  // namespace pavonix::storage
