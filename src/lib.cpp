/*
 * Runs the program's start-up: it parses the command line, resolves the data directory, opens the
 * database and the credential store, and loads the settings and skills. It then prints a summary
 * and returns 0. Each step uses the result of the one before it, and the first failure prints its
 * message to stderr and makes the process exit with status 1.
 */
#include "lib.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/credential_store.hpp"
#include "platform/data_dir.hpp"
#include "storage/db.hpp"
#include "storage/settings_repo.hpp"
#include "storage/skill_repo.hpp"

namespace pavonix {

namespace {

// Prints the error's message alone on stderr and gives the exit status for a failed start.
int fail_start(const Error& error) {
  std::fprintf(stderr, "%s\n", error.message.c_str());
  return 1;
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App app{"Pavonix: AI Skills Learning Desktop App", "pavonix"};
  app.set_version_flag("--version", std::string("Pavonix ") + PAVONIX_VERSION);
  std::optional<std::string> data_dir_arg;
  app.add_option("--data-dir", data_dir_arg, "Where Pavonix keeps its database and files");
  // CLI11_PARSE returns from run itself on --help, --version or a bad option, with CLI11's exit
  // code.
  CLI11_PARSE(app, argc, argv);

  // data_dir_arg stays empty when --data-dir is not given, and resolve_data_dir then chooses the
  // directory.
  auto data_dir = platform::resolve_data_dir(data_dir_arg);
  if (!data_dir) return fail_start(data_dir.error());
  auto db = storage::init_db(*data_dir);
  if (!db) return fail_start(db.error());
  auto credentials = platform::make_credential_store(*data_dir);
  if (!credentials) return fail_start(credentials.error());
  // Loading the settings needs both the open database and the credential store.
  auto settings = storage::load_settings(**db, **credentials);
  if (!settings) return fail_start(settings.error());
  auto skills = storage::load_all_skills(**db);
  if (!skills) return fail_start(skills.error());

  // Until the window exists, start-up stops here.
  fmt::print("Pavonix {}\ndata directory: {}\ndatabase: {}\nmodel: {} at {}\nskills: {}\n",
             PAVONIX_VERSION, data_dir->string(), (*data_dir / "pavonix.db").string(),
             settings->model, settings->api_base, skills->size());
  return 0;
}

}  // namespace pavonix
