/*
 * Gives every chosen skill that has a folder two extra tools, one that reads a file from the
 * folder and one that runs a script from it. Each tool carries a JSON schema for its parameters
 * and a description naming the skill, so the model can tell apart the tools of several skills.
 */
#include "skills/skill_file_tools.hpp"

#include <fmt/format.h>

#include "tools/skill_files.hpp"

namespace pavonix::skills {

namespace {

using platform::Json;

// The schema has a single required string, "path". The tool's name and type come from
// tools/skill_files, and the last field is left empty.
records::SkillTool read_tool(const records::Skill& skill) {
  Json parameters = {
      {"type", "object"},
      {"properties",
       {{"path",
         {{"type", "string"},
          {"description", "The file's path from the skill's folder, e.g. references/guide.md"}}}}},
      {"required", {"path"}}};
  return records::SkillTool{
      std::string(tools::kReadSkillFileTool),
      fmt::format("Reads a file that comes with the skill \"{}\" (its SKILL.md, references/, "
                  "assets/ or scripts/) and answers its text.",
                  skill.name),
      std::string(tools::kSkillFileType), std::move(parameters), std::nullopt};
}

// Only "script" is required; "args" is an array of strings and "timeout" an integer, both
// optional.
records::SkillTool run_tool(const records::Skill& skill) {
  Json parameters = {
      {"type", "object"},
      {"properties",
       {{"script",
         {{"type", "string"},
          {"description", "The script's path from the skill's folder, e.g. scripts/extract.py"}}},
        {"args",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "The script's arguments, each passed as it is (no shell)"}}},
        {"timeout", {{"type", "integer"}, {"description", "Time limit in seconds (default 30)"}}}}},
      {"required", {"script"}}};
  return records::SkillTool{
      std::string(tools::kRunSkillScriptTool),
      fmt::format("Runs a script from the scripts/ folder of the skill \"{}\", in the skill's "
                  "folder, and answers its exit code, standard output and standard error.",
                  skill.name),
      std::string(tools::kSkillScriptType), std::move(parameters), std::nullopt};
}

}  // namespace

// The skills are taken by value and returned in the same order. A skill without a folder comes
// back unchanged.
std::vector<records::Skill> offer_skill_file_tools(std::vector<records::Skill> chosen) {
  for (records::Skill& skill : chosen) {
    if (!skill.folder) continue;
    // Appended after the skill's own tools, read before run.
    skill.tools.push_back(read_tool(skill));
    skill.tools.push_back(run_tool(skill));
  }
  return chosen;
}

}  // namespace pavonix::skills
