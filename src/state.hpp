// The one shared state every command reaches. Created once at start-up and never replaced;
// only the snapshots in its cells change.
#pragma once

#include <filesystem>
#include <memory>

#include "ai/client.hpp"
#include "approvals/broker.hpp"
#include "mcp/hub.hpp"
#include "platform/credential_store.hpp"
#include "platform/snapshot_cell.hpp"
#include "sandbox/policy.hpp"
#include "scheduler/task_manager.hpp"
#include "skills/registry.hpp"
#include "storage/db.hpp"

namespace pavonix {

// Each is replaced as a whole by the command that changes it; a turn keeps the snapshots it
// began with to its end, and a change never waits for a turn.
using SharedClient = std::shared_ptr<platform::SnapshotCell<ai::AiClient>>;
using SharedRegistry = std::shared_ptr<platform::SnapshotCell<skills::SkillRegistry>>;
using SharedPolicy = std::shared_ptr<platform::SnapshotCell<sandbox::SandboxPolicy>>;

struct AppState {
  // Where the database (and the file credential store) live.
  std::filesystem::path data_dir;
  storage::DbPool db;
  SharedClient ai_client;
  SharedRegistry registry;
  scheduler::TaskManager task_manager;
  // Tool calls waiting for the user, and what the user allowed for a conversation.
  approvals::ApprovalBroker approvals;
  SharedPolicy sandbox;
  // Where the API key is kept; the settings commands read and write it beside the database.
  std::shared_ptr<platform::CredentialStore> credentials;
  // The MCP servers; each starts on its first use. Shared, so that a turn can keep it.
  std::shared_ptr<mcp::McpHub> mcp;

  // The servers' processes end with the program, whoever still holds the hub.
  ~AppState() {
    if (mcp) mcp->shutdown();
  }
};

}  // namespace pavonix
