// How the tools of MCP servers join a turn: the tools of the chosen skills that call an MCP
// server take the server's own input schema, and the servers the user attached to a chat offer
// their tools, each under "server_tool" (ai::offered_tool_names), at most kMaxAttachedTools at
// once. The teach mode's prompt lists what the servers offer.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "mcp/hub.hpp"
#include "platform/result.hpp"
#include "records/skill.hpp"

namespace pavonix::skills {

// More tools than this from the attached servers, and none of them is offered: services refuse
// long tool lists (or choose badly from them), and a silent cut would hide tools at random.
inline constexpr std::size_t kMaxAttachedTools = 128;

struct McpOffer {
  // The chosen skills, their MCP tools with the server's input schema as parameters (and its
  // description where the skill gives none).
  std::vector<records::Skill> skills;
  // One per attached server that answered, as a skill named after the server (its id
  // "mcp:NAME"), in the configuration's order.
  std::vector<records::Skill> servers;
  // What the user should be told: a server that could not start, too many tools.
  std::vector<std::string> notices;
};

// Lists the tools of the servers the chosen skills call and of the `attached` ones, side by side
// (each starts on this first use). A server that cannot be listed leaves its skill tools as they
// are stored (an empty object schema for none; their calls then say why) and its attached tools
// out, with a notice. Fails only with ErrorKind::cancelled, when `stop` ends the wait.
Result<McpOffer> offer_mcp_tools(mcp::McpHub* hub, std::vector<records::Skill> chosen,
                                 const std::vector<std::string>& attached, std::stop_token stop);

// The lines that tell the teach mode's model which MCP tools it may build a skill on, one per
// tool ("- server / tool: description"); empty when no configured server offers any (a server
// that cannot be listed is left out). Fails only with ErrorKind::cancelled.
Result<std::string> mcp_tools_for_teaching(mcp::McpHub* hub, std::stop_token stop);

}  // namespace pavonix::skills
