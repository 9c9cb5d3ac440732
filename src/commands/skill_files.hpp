// Skills as files: import from and export to the SKILL.md format.
#pragma once

#include "commands/command_table.hpp"

namespace pavonix::commands {

// {path} (a folder, .zip or .skill file) or {archive: base64 zip, fileName?}; replace?: true
// replaces a skill of the same name. Answers {skill, warnings: [text]}.
Result<OrderedJson> skill_import(AppState& state, const CommandArgs& args);
// {id, path?}: with a path, writes the folder (or a zip, when the path ends in .zip) and answers
// {path}; without, answers {fileName, archive: base64 zip}.
Result<OrderedJson> skill_export(AppState& state, const CommandArgs& args);

}  // namespace pavonix::commands
