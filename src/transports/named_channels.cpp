#include "transports/named_channels.hpp"

namespace pavonix::transports {

namespace {

// Sends a channel's events wherever the transport delivers them, under the page's id.
class NamedChannel final : public ai::EventChannel {
 public:
  NamedChannel(std::string id, NamedChannels::Deliver deliver)
      : id_(std::move(id)), deliver_(std::move(deliver)) {}
  bool send(const ai::StreamEvent& event) override {
    deliver_(id_, ai::to_json_text(event));
    return true;
  }

 private:
  std::string id_;
  NamedChannels::Deliver deliver_;
};

}  // namespace

Result<std::shared_ptr<ai::EventChannel>> NamedChannels::open(const platform::JsonValue& on_event) {
  auto id = on_event.string();
  if (!id) return fail("expected a channel id (a string)");
  return std::shared_ptr<ai::EventChannel>(std::make_shared<NamedChannel>(*id, deliver_));
}

}  // namespace pavonix::transports
