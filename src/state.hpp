// The one shared state every command reaches. Created once at start-up and never replaced;
// only what stands behind its locks changes.
#pragma once

#include <filesystem>
#include <memory>

#include "ai/client.hpp"
#include "platform/credential_store.hpp"
#include "platform/fair_rw_lock.hpp"
#include "sandbox/policy.hpp"
#include "scheduler/task_manager.hpp"
#include "skills/registry.hpp"
#include "storage/db.hpp"

namespace pavonix {

// The live client is replaced as a whole by a settings change; a turn keeps the one it began
// with for as long as it holds the read side.
using SharedClient = std::shared_ptr<platform::RwLocked<std::shared_ptr<const ai::AiClient>>>;
using SharedRegistry = std::shared_ptr<platform::RwLocked<skills::SkillRegistry>>;
using SharedPolicy = std::shared_ptr<platform::RwLocked<sandbox::SandboxPolicy>>;

struct AppState {
  // Where the database (and the file credential store) live.
  std::filesystem::path data_dir;
  storage::DbPool db;
  SharedClient ai_client;
  SharedRegistry registry;
  scheduler::TaskManager task_manager;
  SharedPolicy sandbox;
  // Where the API key is kept; the settings commands read and write it beside the database.
  std::shared_ptr<platform::CredentialStore> credentials;
};

}  // namespace pavonix
