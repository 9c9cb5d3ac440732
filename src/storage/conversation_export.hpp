// A conversation as a file: Markdown for people, JSON for bringing it back (the stored records,
// complete), and the file name both are offered under.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/conversation.hpp"

namespace pavonix::storage {

inline constexpr std::string_view kExportFormat = "pavonix-conversation";
inline constexpr int kExportVersion = 1;

// `# TITLE`, then each message under `## User`, `## Assistant`, `## Tool` or `## System`: its
// text as written, an assistant's tool calls as ```json blocks ({"name", "arguments"}, the
// arguments decoded when they are JSON), a tool result as "Result of `NAME`:" and its text in a
// fence that the text cannot close.
std::string archive_to_markdown(const records::ConversationArchive& archive,
                                const std::optional<std::string>& title);

// {"format":"pavonix-conversation","version":1,"conversation":{...},"messages":[...]}
std::string archive_to_json(const records::ConversationArchive& archive);
// Reads an export written by archive_to_json, checking every record; the refusal names what is
// wrong ("The file is not a Pavonix conversation export", "... `messages[2].role`: ...").
Result<records::ConversationArchive> read_archive_json(std::string_view text);

// `title` made safe as a file name on common file systems (no separators, reserved characters,
// control characters or reserved device names; not hidden; at most 100 characters), then
// `extension` (".md"). A missing or unusable title gives "Untitled conversation".
std::string export_file_name(const std::optional<std::string>& title, std::string_view extension);

}  // namespace pavonix::storage
