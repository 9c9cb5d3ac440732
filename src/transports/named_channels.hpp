// Event channels named by the page: the window and browser mode both deliver a turn's events
// under the channel id that the page passed as `onEvent`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands/command_table.hpp"

namespace pavonix::transports {

class NamedChannels final : public commands::ChannelFactory {
 public:
  using Deliver = std::function<void(const std::string& channel, std::string event_json)>;
  explicit NamedChannels(Deliver deliver) : deliver_(std::move(deliver)) {}
  Result<std::shared_ptr<ai::EventChannel>> open(const platform::JsonValue& on_event) override;

 private:
  Deliver deliver_;
};

}  // namespace pavonix::transports
