// The MCP servers' configuration: each server's object in the `mcp_servers` table, its secret
// values (see mcp::secret_members) in the credential store under mcp::secret_entry names, never
// in the database.
#pragma once

#include <string>
#include <vector>

#include "mcp/config.hpp"
#include "platform/credential_store.hpp"
#include "platform/result.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

// The stored configuration, without its secrets (their values are empty; a server reads them
// from the credential store when it starts). Reads the database only.
Result<mcp::McpConfig> load_mcp_config(Pool& pool);

// Replaces the stored configuration with `config`, in one transaction. A secret value that is
// masked (mcp::is_masked) keeps the stored secret, and must match it; any other is stored in the
// credential store. The entries of secrets that are gone (a server removed, a header dropped)
// are removed.
struct SavedMcpConfig {
  mcp::McpConfig config;                     // as stored: secrets empty, like load_mcp_config
  std::vector<std::string> renewed_secrets;  // the servers whose secrets changed
};
Result<SavedMcpConfig> save_mcp_config(Pool& pool, platform::CredentialStore& credentials,
                                       const mcp::McpConfig& config);

// The configuration as shown to the user: `{"mcpServers": {...}}` with each secret masked.
platform::OrderedJson shown_mcp_config(const mcp::McpConfig& config,
                                       platform::CredentialStore& credentials);

}  // namespace pavonix::storage
