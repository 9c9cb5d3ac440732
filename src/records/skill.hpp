// Skills: a named bundle of a description, a system prompt and tools, as stored and shown.
#pragma once

#include <cstdint>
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

// What the router sees of a skill.
struct SkillSummary {
  std::string id;
  std::string name;
  std::string description;
};

}  // namespace pavonix::records
