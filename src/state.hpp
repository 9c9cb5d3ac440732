// The one shared state every command reaches. Created once at start-up and never replaced;
// only the snapshots in its cells change.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "ai/profile_clients.hpp"
#include "approvals/broker.hpp"
#include "mcp/hub.hpp"
#include "platform/credential_store.hpp"
#include "platform/snapshot_cell.hpp"
#include "sandbox/policy.hpp"
#include "scheduler/task_manager.hpp"
#include "skillfiles/folder_watch.hpp"
#include "skills/registry.hpp"
#include "storage/db.hpp"

namespace pavonix {

// Each is replaced as a whole by the command that changes it; a turn keeps the snapshots it
// began with to its end, and a change never waits for a turn.
using SharedProfiles = std::shared_ptr<platform::SnapshotCell<ai::ProfileClients>>;
using SharedRegistry = std::shared_ptr<platform::SnapshotCell<skills::SkillRegistry>>;
using SharedPolicy = std::shared_ptr<platform::SnapshotCell<sandbox::SandboxPolicy>>;

struct AppState {
  // Where the database (and the file credential store) live.
  std::filesystem::path data_dir;
  storage::DbPool db;
  // Every provider profile with its client; a turn takes the one its conversation uses.
  SharedProfiles profiles;
  // Held by the commands that change profiles from their write to the store until the new
  // clients are published, so two changes cannot publish in the other order than they stored.
  std::mutex profile_changes;
  SharedRegistry registry;
  scheduler::TaskManager task_manager;
  // Tool calls waiting for the user, and what the user allowed for a conversation.
  approvals::ApprovalBroker approvals;
  SharedPolicy sandbox;
  // Where the API key is kept; the settings commands read and write it beside the database.
  std::shared_ptr<platform::CredentialStore> credentials;
  // The MCP servers; each starts on its first use. Shared, so that a turn can keep it.
  std::shared_ptr<mcp::McpHub> mcp;
  // Reads the skill folders and keeps the registry in step with them; none for a single
  // command line call. Last, so that it stops first.
  std::unique_ptr<skillfiles::FolderWatch> folder_watch;

  // The servers' processes end with the program, whoever still holds the hub.
  ~AppState() {
    if (mcp) mcp->shutdown();
  }
};

}  // namespace pavonix
