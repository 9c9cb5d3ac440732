// The three user settings: where the model service is, the key for it, and the model.
#pragma once

#include <string>

namespace pavonix::records {

struct AppSettings {
  std::string api_base = "https://api.openai.com/v1";
  std::string api_key;
  std::string model = "gpt-4o";
  bool operator==(const AppSettings&) const = default;
};

}  // namespace pavonix::records
