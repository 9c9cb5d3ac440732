// Skills: a named bundle of a description, a system prompt and tools, as stored and shown.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pavonix::records {

// The MCP server and the tool of it that a skill tool of type "mcp" calls. Kept apart from the
// call's arguments, so that a model cannot send the call to another server or tool.
struct McpToolRef {
  std::string server;
  std::string tool;
  bool operator==(const McpToolRef&) const = default;
};

struct SkillTool {
  std::string name;
  std::string description;
  // "file_read", "file_write", "shell", "http" or "mcp"; not validated here.
  std::string tool_type;
  // Any JSON value. For an "mcp" tool the server's own input schema replaces it when the tool
  // is offered; it may then be null.
  nlohmann::json parameters;
  std::optional<nlohmann::json> defaults;
  // Set exactly when the type is "mcp".
  std::optional<McpToolRef> mcp = std::nullopt;
  bool operator==(const SkillTool&) const = default;
};

struct Skill {
  std::string id;
  std::string name;
  std::string description;
  std::int64_t version = 1;
  std::string system_prompt;
  std::vector<SkillTool> tools;
  std::optional<nlohmann::json> parameters;
  std::vector<std::string> tags;
  std::string created_at;
  std::string updated_at;
  // What a skill brought from the SKILL.md file format besides its instructions; unset for the
  // skills made here.
  std::optional<std::string> license;
  std::optional<std::string> compatibility;
  // The format's metadata map, without the members that carry Pavonix's own fields.
  std::map<std::string, std::string> metadata;
  // Kept and shown; it never lets a tool run without asking.
  std::optional<std::string> allowed_tools;
  // Files (scripts/, references/, assets/) came with it; they are kept in the data directory.
  bool has_files = false;
  // Where the skill's files (scripts/, references/, assets/) are, when it has any: absolute.
  std::optional<std::string> folder;
  bool operator==(const Skill&) const = default;
};

struct CreateSkillInput {
  std::string name;
  std::string description;
  std::string system_prompt;
  std::vector<SkillTool> tools;
  std::optional<nlohmann::json> parameters;
  std::optional<std::vector<std::string>> tags;
  // Set by an import from the SKILL.md file format only.
  std::optional<std::string> license;
  std::optional<std::string> compatibility;
  std::map<std::string, std::string> metadata;
  std::optional<std::string> allowed_tools;
  bool has_files = false;
};

// Every field optional; absent (or null) keeps the stored value.
struct UpdateSkillInput {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::optional<std::vector<SkillTool>> tools;
  std::optional<nlohmann::json> parameters;
  std::optional<std::vector<std::string>> tags;
};

// A skill folder on disk (SKILL.md and its files): the skill when SKILL.md reads, else why not.
// Shown beside the stored skills, never stored.
struct FolderSkill {
  std::string id;
  std::string path;
  std::optional<Skill> skill;
  std::string error;
  std::vector<std::string> warnings;
  bool operator==(const FolderSkill&) const = default;
};

// What the router sees of a skill.
struct SkillSummary {
  std::string id;
  std::string name;
  std::string description;
};

}  // namespace pavonix::records
