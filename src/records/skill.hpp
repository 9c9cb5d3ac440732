// Skills: a named bundle of a description, a system prompt and tools, as stored and shown.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pavonix::records {

struct SkillTool {
  std::string name;
  std::string description;
  // "file_read", "file_write", "shell" or "http"; not validated here.
  std::string tool_type;
  nlohmann::json parameters;  // required; any JSON value
  std::optional<nlohmann::json> defaults;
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
