// Keeps the skills from folders in step with the disk: reads them on a thread of its own (so
// start-up does not wait for hundreds of SKILL.md files), then again whenever a root or a skill
// folder changes (GLib's file monitors, inotify on Linux), once a burst of changes has settled.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "records/skill.hpp"

namespace pavonix::skillfiles {

class FolderWatch {
 public:
  // Asked for the roots before every reading, so a change of the user's folders is seen.
  using Roots = std::function<std::vector<std::filesystem::path>()>;
  // Given every reading's result, on the watch's thread.
  using Publish = std::function<void(std::vector<records::FolderSkill>)>;

  FolderWatch(Roots roots, Publish publish,
              std::chrono::milliseconds settle = std::chrono::milliseconds(200));
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Reads the folders again once things settle (the roots changed); from any thread.
  void rescan();

  struct Loop;

 private:
  std::unique_ptr<Loop> loop_;
  std::jthread thread_;
};

}  // namespace pavonix::skillfiles
