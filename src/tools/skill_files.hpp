// The two tools a skill with files gets: reading one of its files and running one of its
// scripts, neither able to reach outside the skill's folder.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "platform/json_reader.hpp"
#include "platform/result.hpp"
#include "tools/shell_ops.hpp"

namespace pavonix::tools {

// The tool types and the names the tools are offered under (before the tool-name rule keeps
// two skills' tools apart).
inline constexpr std::string_view kSkillFileType = "skill_file";
inline constexpr std::string_view kSkillScriptType = "skill_script";
inline constexpr std::string_view kReadSkillFileTool = "read_skill_file";
inline constexpr std::string_view kRunSkillScriptTool = "run_skill_script";

// A file of a skill's folder, opened beneath the folder and checked. What is read or run is
// this open file, whatever its name leads to by then.
struct CheckedFile {
  platform::FileDescriptor file;
  std::string name;  // as the call gave it, for the texts
};

// Opens `path`, relative to `folder`, for reading. Links inside the folder are followed;
// absolute paths, and `..` or links (made whenever) that lead out of it, are refused, and so is
// anything but a regular file.
Result<CheckedFile> open_skill_file(const std::filesystem::path& folder, const std::string& path);

// The checked file's text as read_file answers a file's (UTF-8, at most 64 MiB).
Result<std::string> read_checked_file(const CheckedFile& file);

// Arguments: "path" (text). Answers the file's text; failures read
// "Failed to read file 'PATH': REASON".
Result<std::string> read_skill_file(const platform::Json& arguments,
                                    const std::filesystem::path& folder);

// Opens `script`, a path relative to `folder` under its scripts/ folder, for running: resolved
// beneath scripts/ (so neither `..` nor a link leads out of it), a regular file with an execute
// permission that starts with a "#!" line or is an ELF program.
Result<CheckedFile> open_skill_script(const std::filesystem::path& folder,
                                      const std::string& script);

// Runs the checked script itself (as /proc/self/fd/4, see ProgramLaunch) with `args` as its
// arguments, unchanged and never through a shell, in `folder`, confined as shell commands are;
// when confined, the folder is shown read-only. Answers as run_command does.
Result<std::string> run_checked_script(const CheckedFile& script,
                                       const std::vector<std::string>& args,
                                       const std::filesystem::path& folder, std::uint64_t timeout,
                                       std::stop_token stop = {},
                                       const ShellConfinement& confinement = {});

// Arguments: "script" (text), "args" (a list of texts, optional), "timeout" (as run_command's).
Result<std::string> run_skill_script(const platform::Json& arguments,
                                     const std::filesystem::path& folder, std::stop_token stop = {},
                                     const ShellConfinement& confinement = {});

// The script and its arguments as one line for the user to read, each argument that is not a
// plain word in single quotes.
std::string script_command_line(const platform::Json& arguments);

}  // namespace pavonix::tools
