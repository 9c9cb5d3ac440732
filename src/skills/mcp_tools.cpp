/*
 * Gathers MCP tool information for chat and teach turns. offer_mcp_tools keeps the attached
 * servers that are configured and enabled and adds the servers named by the chosen skills' MCP
 * tools. It lists all of them in parallel, fills the skills' MCP tool schemas from those listings,
 * and wraps each attached server that answered as a skill whose id is "mcp:" plus the server's
 * name. mcp_tools_for_teaching lists every enabled server and writes one prompt line per tool.
 * Both fail as cancelled when any listing was cancelled or a stop was requested; other listing
 * failures become notices or are skipped.
 */
#include "skills/mcp_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "platform/utf8.hpp"

namespace pavonix::skills {

namespace {

constexpr std::string_view kMcpType = "mcp";
// A tool's description in the teach prompt: its first line, at most this many characters.
constexpr std::size_t kTeachDescriptionCharacters = 160;

using Listing = Result<std::vector<mcp::McpTool>>;

// Each server's tools, asked side by side: a server may take seconds to start.
std::map<std::string, Listing, std::less<>> list_side_by_side(
    mcp::McpHub& hub, const std::vector<std::string>& servers, std::stop_token stop) {
  // Each listing writes only to its own slot, found by its server's position.
  std::vector<Listing> results(servers.size());
  {
    // Leaving this block joins every jthread, so `results` is complete before it is read below.
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      // The lambda captures by reference; the joins at the end of the block happen before any of
      // these objects go out of scope.
      auto list = [&, i] { results[i] = hub.tools(servers[i], stop); };
      // The last server is listed on the calling thread, so listing a single server starts no
      // thread.
      if (i + 1 == servers.size()) {
        list();  // the last one on this thread
        break;
      }
      try {
        workers.emplace_back(list);
      } catch (const std::system_error&) {
        // When no thread can be created, that listing runs inline, and the work becomes partly
        // sequential.
        list();  // no thread to be had: one after the other then
      }
    }
  }
  std::map<std::string, Listing, std::less<>> by_server;
  for (std::size_t i = 0; i < servers.size(); ++i) by_server.emplace(servers[i], results[i]);
  return by_server;
}

bool was_cancelled(const std::map<std::string, Listing, std::less<>>& listings) {
  return std::ranges::any_of(listings, [](const auto& entry) {
    return !entry.second && is_cancelled(entry.second.error());
  });
}

// What a service takes for "no parameters"; some refuse a null schema.
platform::Json empty_schema() {
  return platform::Json{{"type", "object"}, {"properties", platform::Json::object()}};
}

// A server's schema replaces the stored parameters, but its description only fills an empty one.
// Without a match (no hub, a failed listing or an unknown tool name) the stored parameters stay,
// and a null one becomes empty_schema().
void take_server_schema(records::SkillTool& tool, const Listing* listing) {
  const mcp::McpTool* found = nullptr;
  if (listing != nullptr && *listing) {
    auto it = std::ranges::find(**listing, tool.mcp->tool, &mcp::McpTool::name);
    if (it != (*listing)->end()) found = &*it;
  }
  if (found != nullptr) {
    tool.parameters = found->input_schema;
    if (tool.description.empty()) tool.description = found->description;
  } else if (tool.parameters.is_null()) {
    tool.parameters = empty_schema();
  }
}

// Example: server "files" with tools read and write gives id "mcp:files", name "files" and two
// tools of type "mcp", each with a McpToolRef{"files", name}.
records::Skill server_as_skill(const std::string& server, const std::vector<mcp::McpTool>& tools) {
  records::Skill skill;
  skill.id = "mcp:" + server;
  skill.name = server;
  for (const mcp::McpTool& tool : tools) {
    skill.tools.push_back(records::SkillTool{tool.name, tool.description, std::string(kMcpType),
                                             tool.input_schema, std::nullopt,
                                             records::McpToolRef{server, tool.name}});
  }
  return skill;
}

std::string too_many_tools(const std::vector<std::string>& servers, std::size_t count) {
  return fmt::format(
      "The MCP servers attached to this conversation ({}) offer {} tools, more than the {} that "
      "can be offered at once, so none of their tools is offered. Detach a server in the Tools "
      "menu to use the others.",
      fmt::join(servers, ", "), count, kMaxAttachedTools);
}

// The attached servers that are configured, in the configuration's order; notices for those
// that are not, or are disabled.
std::vector<std::string> usable_attached(const std::vector<mcp::ServerStatus>& configured,
                                         const std::vector<std::string>& attached,
                                         std::vector<std::string>& notices) {
  // Example: configured [a enabled, b disabled] and attached [c, b, a] give usable [a], a notice
  // that b is disabled and a notice that c is no longer configured.
  std::vector<std::string> usable;
  for (const mcp::ServerStatus& status : configured) {
    if (std::ranges::find(attached, status.name) == attached.end()) continue;
    if (status.state == mcp::ServerState::disabled) {
      notices.push_back(fmt::format(
          "MCP server {} is disabled in Settings; its tools are not offered.", status.name));
    } else {
      usable.push_back(status.name);
    }
  }
  for (const std::string& name : attached) {
    if (std::ranges::find(configured, name, &mcp::ServerStatus::name) == configured.end()) {
      notices.push_back(fmt::format(
          "MCP server {} is attached to this conversation but no longer configured.", name));
    }
  }
  return usable;
}

}  // namespace

Result<McpOffer> offer_mcp_tools(mcp::McpHub* hub, std::vector<records::Skill> chosen,
                                 const std::vector<std::string>& attached, std::stop_token stop) {
  McpOffer offer;
  offer.skills = std::move(chosen);
  std::vector<std::string> servers;
  // Without a hub there are no servers and no notices, and the skills' MCP tools still receive a
  // schema below.
  if (hub != nullptr) servers = usable_attached(hub->status(), attached, offer.notices);
  // A server named only by a skill's tool is listed for its schemas but is not offered as a whole.
  std::vector<std::string> to_list = servers;
  for (const records::Skill& skill : offer.skills) {
    for (const records::SkillTool& tool : skill.tools) {
      if (tool.mcp && std::ranges::find(to_list, tool.mcp->server) == to_list.end()) {
        to_list.push_back(tool.mcp->server);
      }
    }
  }
  std::map<std::string, Listing, std::less<>> listings;
  if (hub != nullptr && !to_list.empty()) {
    listings = list_side_by_side(*hub, to_list, stop);
    if (was_cancelled(listings) || stop.stop_requested()) return fail_cancelled();
  }

  for (records::Skill& skill : offer.skills) {
    for (records::SkillTool& tool : skill.tools) {
      if (!tool.mcp) continue;
      auto it = listings.find(tool.mcp->server);
      take_server_schema(tool, it == listings.end() ? nullptr : &it->second);
    }
  }

  std::vector<std::string> answered;
  std::size_t count = 0;
  for (const std::string& server : servers) {
    // This find always succeeds: every usable server is in to_list, and a non-empty server list
    // means a hub existed and the listing ran.
    const Listing& listing = listings.find(server)->second;
    if (!listing) {
      offer.notices.push_back(
          fmt::format("{} Its tools are not offered this time.", listing.error().message));
      continue;
    }
    answered.push_back(server);
    count += listing->size();
    offer.servers.push_back(server_as_skill(server, *listing));
  }
  // Only servers that answered count toward the limit. Going over it drops all the server skills,
  // but MCP tools belonging to chosen skills stay offered.
  if (count > kMaxAttachedTools) {
    offer.notices.push_back(too_many_tools(answered, count));
    offer.servers.clear();
  }
  return offer;
}

Result<std::string> mcp_tools_for_teaching(mcp::McpHub* hub, std::stop_token stop) {
  // An empty result makes teach_prompt leave out the MCP section.
  if (hub == nullptr) return std::string();
  std::vector<std::string> servers;
  for (const mcp::ServerStatus& status : hub->status()) {
    if (status.state != mcp::ServerState::disabled) servers.push_back(status.name);
  }
  if (servers.empty()) return std::string();
  const auto listings = list_side_by_side(*hub, servers, stop);
  if (was_cancelled(listings) || stop.stop_requested()) return fail_cancelled();

  std::string lines;
  for (const std::string& server : servers) {
    const Listing& listing = listings.find(server)->second;
    // In teach mode a server whose listing failed is skipped without any notice.
    if (!listing) continue;
    for (const mcp::McpTool& tool : *listing) {
      std::string_view description = tool.description;
      // Only the first line is kept; with no newline, find gives npos and the whole description
      // stays. Example: "Reads a file.\nArgs…" gives "- files / read: Reads a file.", cut by
      // utf8_prefix to kTeachDescriptionCharacters.
      description = description.substr(0, description.find('\n'));
      lines += fmt::format("- {} / {}: {}\n", server, tool.name,
                           platform::utf8_prefix(description, kTeachDescriptionCharacters));
    }
  }
  return lines;
}

}  // namespace pavonix::skills
