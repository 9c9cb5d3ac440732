#include "lib.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/data_dir.hpp"
#include "storage/db.hpp"

namespace pavonix {

int run(int argc, char** argv) {
  CLI::App app{"Pavonix: AI Skills Learning Desktop App", "pavonix"};
  app.set_version_flag("--version", std::string("Pavonix ") + PAVONIX_VERSION);
  std::optional<std::string> data_dir_arg;
  app.add_option("--data-dir", data_dir_arg, "Where Pavonix keeps its database and files");
  CLI11_PARSE(app, argc, argv);

  auto data_dir = platform::resolve_data_dir(data_dir_arg);
  if (!data_dir) {
    std::fprintf(stderr, "%s\n", data_dir.error().message.c_str());
    return 1;
  }
  auto db = storage::init_db(*data_dir);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message.c_str());
    return 1;
  }
  // Until the window exists, start-up stops here.
  fmt::print("Pavonix {}\ndata directory: {}\ndatabase: {}\n", PAVONIX_VERSION, data_dir->string(),
             (*data_dir / "pavonix.db").string());
  return 0;
}

}  // namespace pavonix
