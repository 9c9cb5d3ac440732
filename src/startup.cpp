#include "startup.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/credential_store.hpp"
#include "platform/data_dir.hpp"
#include "skillfiles/folder_skills.hpp"
#include "skillfiles/stored_files.hpp"
#include "storage/db.hpp"
#include "storage/mcp_server_repo.hpp"
#include "storage/preferences_repo.hpp"
#include "storage/profile_repo.hpp"
#include "storage/skill_repo.hpp"

namespace pavonix {

void install_logging(bool to_stderr) {
  const auto mode = platform::process_env("NO_COLOR").has_value() ? spdlog::color_mode::never
                                                                  : spdlog::color_mode::automatic;
  auto logger = to_stderr ? spdlog::stderr_color_mt("pavonix", mode)
                          : spdlog::stdout_color_mt("pavonix", mode);
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::info);
  if (auto filter = platform::process_env("PAVONIX_LOG"); filter && !filter->empty()) {
    spdlog::cfg::helpers::load_levels(*filter);
  }
}

namespace {

// Data directories made before they were kept private are tightened on the next start, with one
// line in the log: the folder, the database and its side files, the key file.
void make_private(const std::filesystem::path& data_dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(data_dir, ec)) return;  // a new one is made private
  auto own = storage::database_file_names();
  own.emplace_back(platform::kCredentialFileName);
  const std::size_t changed = platform::make_data_dir_private(data_dir, own);
  if (changed > 0) {
    spdlog::info(
        "Made the data directory {} readable by you alone (folders 0700, files 0600): {} "
        "modes tightened",
        data_dir.string(), changed);
  }
}

}  // namespace

Result<std::shared_ptr<AppState>> start_up(const std::optional<std::string>& data_dir_arg) {
  auto data_dir = PAVONIX_TRY(platform::resolve_data_dir(data_dir_arg));
  make_private(data_dir);
  auto db = PAVONIX_TRY(storage::init_db(data_dir));
  std::shared_ptr<platform::CredentialStore> credentials =
      PAVONIX_TRY(platform::make_credential_store(data_dir));
  auto profiles = PAVONIX_TRY(storage::load_profiles(*db, *credentials));
  auto preferences = PAVONIX_TRY(storage::load_preferences(*db, storage::app_preferences()));
  auto skills = PAVONIX_TRY(storage::load_all_skills(*db));
  for (auto& skill : skills) skill = skillfiles::with_folder(std::move(skill), data_dir);
  // Only the rows: no server starts, and no secret is read, before its first use.
  auto mcp_config = PAVONIX_TRY(storage::load_mcp_config(*db));

  auto state = std::make_shared<AppState>();
  state->data_dir = data_dir;
  state->db = std::move(db);
  state->profiles = std::make_shared<platform::SnapshotCell<ai::ProfileClients>>(
      ai::ProfileClients(std::move(profiles), storage::requests_usage(preferences)));
  state->registry = std::make_shared<platform::SnapshotCell<skills::SkillRegistry>>(
      skills::SkillRegistry(std::move(skills)));
  // The file tools keep out of the directory that holds the database and the key file.
  auto policy = sandbox::SandboxPolicy::default_policy();
  policy.data_dir = data_dir;
  state->sandbox =
      std::make_shared<platform::SnapshotCell<sandbox::SandboxPolicy>>(std::move(policy));
  mcp::HubOptions mcp_options;
  mcp_options.secrets = [store = credentials](const std::string& entry) {
    return store->get(entry);
  };
  state->mcp = std::make_shared<mcp::McpHub>(std::move(mcp_options));
  state->mcp->configure(mcp_config);
  state->credentials = std::move(credentials);
  return state;
}

std::vector<std::filesystem::path> skill_roots(AppState& state) {
  std::vector<std::string> added;
  if (auto preferences = storage::load_preferences(*state.db, storage::app_preferences())) {
    for (const auto& folder : (*preferences)["skillFolders"]) {
      added.push_back(folder.get<std::string>());
    }
  } else {
    spdlog::warn("Cannot read the skill folders chosen in Settings: {}",
                 preferences.error().message);
  }
  return skillfiles::skill_roots(platform::process_env("HOME").value_or(""), added);
}

void watch_skill_folders(AppState& state) {
  // The watch outlives no part of the state it uses: it is the state's last member.
  state.folder_watch = std::make_unique<skillfiles::FolderWatch>(
      [&state] { return skill_roots(state); },
      [registry = state.registry](std::vector<records::FolderSkill> found) {
        registry->modify(
            [&](skills::SkillRegistry& current) { current.set_folder_skills(std::move(found)); });
      });
}

void read_skill_folders_once(AppState& state) {
  auto found = skillfiles::read_skill_folders(skill_roots(state));
  state.registry->modify(
      [&](skills::SkillRegistry& current) { current.set_folder_skills(std::move(found)); });
}

}  // namespace pavonix
