/*
 * Keeps the MCP server configuration: each server's JSON, with its secret members emptied, is one
 * row of `mcp_servers`, and the secret values go to the credential store under per-member entry
 * names. A save runs in one immediate transaction. It reads the old rows, works out which secrets
 * to write (a masked value must match the stored secret), replaces every row, writes the secrets
 * last and commits. Only then does it remove the entries that no server still names. Loading
 * parses each row back through mcp::read_server, and showing masks each secret read from the
 * store.
 */
#include "storage/mcp_server_repo.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

namespace pavonix::storage {

using mcp::McpConfig;
using mcp::SecretMember;
using mcp::ServerConfig;
using platform::Json;

namespace {

using NameAndJson = std::pair<std::string, std::string>;

// The server's object with each secret member's value emptied: what the database keeps.
Json without_secrets(const ServerConfig& server) {
  // Works on a copy, so the caller's source keeps its secrets; the member stays in the object with
  // an empty value.
  Json source = server.source;
  for (const SecretMember& member : mcp::secret_members(server)) {
    source[member.group][member.name] = "";
  }
  return source;
}

// The same configuration as read back from the database.
Result<ServerConfig> stored_form(const ServerConfig& server) {
  // Goes through JSON and back so the result is exactly what load_mcp_config will later parse from
  // this row.
  const auto document = platform::JsonDocument::from_value(without_secrets(server));
  return mcp::read_server(server.name, document.root());
}

// The member is looked up in `env` when its group is "env" and in `headers` for any other group; a
// name that is not found yields a static empty string, so the reference is always valid.
const std::string& value_of(const ServerConfig& server, const SecretMember& member) {
  const auto& values = member.group == "env" ? server.env : server.headers;
  auto found = std::ranges::find(values, member.name, &std::pair<std::string, std::string>::first);
  static const std::string none;
  return found == values.end() ? none : found->second;
}

struct SecretToStore {
  std::string server;
  std::string entry;
  std::string value;
};

// The secrets `config` stores anew; masked values are checked against the store.
Result<std::vector<SecretToStore>> secrets_to_store(const McpConfig& config,
                                                    platform::CredentialStore& credentials) {
  std::vector<SecretToStore> out;
  for (const ServerConfig& server : config.servers) {
    for (const SecretMember& member : mcp::secret_members(server)) {
      const std::string entry = mcp::secret_entry(server.name, member);
      const std::string& value = value_of(server, member);
      // An unmasked value counts as a new secret to store.
      if (!mcp::is_masked(value)) {
        out.push_back({server.name, entry, value});
        continue;
      }
      // A masked value stores nothing; instead it must equal the mask of the stored secret. A read
      // error makes the save fail as unavailable.
      auto stored = credentials.get(entry);
      if (!stored) {
        return fail(fmt::format("MCP server `{}`, `{}.{}`: the stored secret could not be read "
                                "({}); type the whole value again",
                                server.name, member.group, member.name, stored.error().message),
                    ErrorKind::unavailable);
      }
      // No stored secret, or one whose mask differs, makes the save fail as invalid_argument.
      if (!*stored || mcp::mask_secret(**stored) != value) {
        return fail(fmt::format("MCP server `{}`, `{}.{}`: a masked value stands for the stored "
                                "secret, and {}; type the whole value",
                                server.name, member.group, member.name,
                                *stored ? "it does not match the one stored" : "none is stored"),
                    ErrorKind::invalid_argument);
      }
    }
  }
  return out;
}

std::set<std::string> secret_entries(const McpConfig& config) {
  std::set<std::string> entries;
  for (const ServerConfig& server : config.servers) {
    for (const SecretMember& member : mcp::secret_members(server)) {
      entries.insert(mcp::secret_entry(server.name, member));
    }
  }
  return entries;
}

// Stops at the first row that fails to parse or to read, naming that server.
Result<McpConfig> read_rows(const std::vector<NameAndJson>& rows) {
  McpConfig config;
  for (const auto& [name, text] : rows) {
    auto document = platform::JsonDocument::parse(text);
    if (!document) {
      return fail(fmt::format("The stored MCP server {} cannot be read: {}", name,
                              document.error().message));
    }
    auto server = mcp::read_server(name, document->root());
    if (!server) {
      return fail(
          fmt::format("The stored MCP server {} cannot be read: {}", name, server.error().message));
    }
    config.servers.push_back(std::move(*server));
  }
  return config;
}

// A template, so the same select runs on the pool or inside a transaction; NULL columns read as
// empty strings.
template <class Runner>
Result<std::vector<NameAndJson>> fetch_rows(Runner& runner) {
  return runner.template fetch_all<NameAndJson>(
      "SELECT name, config_json FROM mcp_servers ORDER BY name", {},
      [](const Row& row) { return NameAndJson(row.text_or_empty(0), row.text_or_empty(1)); });
}

}  // namespace

Result<McpConfig> load_mcp_config(Pool& pool) {
  return read_rows(PAVONIX_TRY(fetch_rows(pool)));
}

Result<SavedMcpConfig> save_mcp_config(Pool& pool, platform::CredentialStore& credentials,
                                       const McpConfig& config) {
  // Immediate mode takes the write lock before the old rows are read, so no other writer can
  // change them before they are replaced.
  auto tx = PAVONIX_TRY(pool.begin(TransactionMode::immediate));
  const McpConfig old = PAVONIX_TRY(read_rows(PAVONIX_TRY(fetch_rows(tx))));
  // Checked before any write, so a bad masked value fails with nothing changed; an early return
  // destroys `tx`, which rolls it back.
  const auto to_store = PAVONIX_TRY(secrets_to_store(config, credentials));
  SavedMcpConfig saved;
  McpConfig& stored = saved.config;
  // Every row is deleted and then reinserted, so servers missing from `config` disappear.
  PAVONIX_TRY(tx.execute("DELETE FROM mcp_servers"));
  for (const ServerConfig& server : config.servers) {
    const std::string text = platform::to_compact(without_secrets(server));
    PAVONIX_TRY(tx.execute("INSERT INTO mcp_servers (name, config_json) VALUES (?, ?)",
                           {server.name, text}));
    stored.servers.push_back(PAVONIX_TRY(stored_form(server)));
  }
  // Secrets cannot be rolled back: stored last, right before the commit.
  for (const auto& [server, entry, value] : to_store) {
    // A server joins renewed_secrets once, when any of its secrets differs from the stored one or
    // the stored one cannot be read.
    auto before = credentials.get(entry);
    if (!before || *before != value) {
      if (std::ranges::find(saved.renewed_secrets, server) == saved.renewed_secrets.end()) {
        saved.renewed_secrets.push_back(server);
      }
    }
    PAVONIX_TRY(credentials.set(entry, value));
  }
  PAVONIX_TRY(tx.commit());
  // Entries are removed only after the commit, so a failed save never drops a secret the old rows
  // still need. A failed removal only logs a warning.
  const std::set<std::string> kept = secret_entries(config);
  for (const std::string& entry : secret_entries(old)) {
    if (kept.contains(entry)) continue;
    if (auto removed = credentials.remove(entry); !removed) {
      spdlog::warn("The credential store kept the secret {} of a removed MCP server: {}", entry,
                   removed.error().message);
    }
  }
  return saved;
}

platform::OrderedJson shown_mcp_config(const McpConfig& config,
                                       platform::CredentialStore& credentials) {
  McpConfig shown = config;
  for (ServerConfig& server : shown.servers) {
    for (const SecretMember& member : mcp::secret_members(server)) {
      auto stored = credentials.get(mcp::secret_entry(server.name, member));
      // A failed read or an absent secret is masked as the empty string.
      const std::string secret = stored && *stored ? **stored : std::string();
      server.source[member.group][member.name] = mcp::mask_secret(secret);
    }
  }
  return mcp::to_json(shown);
}

}  // namespace pavonix::storage
