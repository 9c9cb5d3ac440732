// Every test runs with HOME an empty folder of its own, so that what the developer keeps in the
// real one (~/.agents/skills above all) never reaches a test, nor a program a test starts.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class EmptyHome {
 public:
  EmptyHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pavonix-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    setenv("HOME", path_.c_str(), 1);
  }
  ~EmptyHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
};

const EmptyHome empty_home;

}  // namespace
