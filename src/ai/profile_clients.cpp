#include "ai/profile_clients.hpp"

#include <algorithm>

#include "records/settings.hpp"

namespace pavonix::ai {

namespace {

records::Profile stand_in_profile() {
  const records::AppSettings defaults;
  records::Profile profile;
  profile.id = "default";
  profile.name = "Default";
  profile.api_base = defaults.api_base;
  profile.model = defaults.model;
  profile.active = true;
  return profile;
}

std::shared_ptr<const AiClient> new_client(const records::Profile& profile, bool request_usage) {
  return std::make_shared<const AiClient>(
      profile.api_base, profile.api_key, profile.model,
      ClientOptions{.request_usage = request_usage, .headers = profile.headers});
}

// Its name, and whether it is active, do not change how a profile's client talks.
bool talks_alike(const records::Profile& a, const records::Profile& b) {
  return a.api_base == b.api_base && a.api_key == b.api_key && a.model == b.model &&
         a.headers == b.headers;
}

}  // namespace

ProfileClients::ProfileClients(std::vector<records::Profile> profiles, bool request_usage,
                               const ProfileClients* earlier)
    : request_usage_(request_usage) {
  if (profiles.empty()) profiles.push_back(stand_in_profile());
  // A different usage option changes every request a client sends, so nothing from `earlier` is
  // reused then.
  const bool reuse = earlier != nullptr && earlier->request_usage_ == request_usage;
  for (auto& profile : profiles) {
    std::shared_ptr<const AiClient> client;
    // Profiles are matched by id, so a renamed or re-activated profile keeps its client, but a
    // profile whose id changed gets a new one even if it talks alike.
    if (const Entry* old = reuse ? earlier->find(profile.id) : nullptr;
        old != nullptr && talks_alike(old->profile, profile)) {
      client = old->client;
    }
    if (!client) client = new_client(profile, request_usage);
    entries_.push_back({std::move(profile), std::move(client)});
  }
}

const ProfileClients::Entry* ProfileClients::find(std::string_view id) const {
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.profile.id == id; });
  return found == entries_.end() ? nullptr : &*found;
}

const ProfileClients::Entry& ProfileClients::active() const {
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [](const Entry& entry) { return entry.profile.active; });
  return found == entries_.end() ? entries_.front() : *found;
}

std::shared_ptr<const AiClient> ProfileClients::client_for(const Entry& entry,
                                                           const std::string& model) {
  // Asking for the client's own model returns the shared client itself, so no new object is made.
  if (model == entry.client->model()) return entry.client;
  return entry.client->with_model(model);
}

}  // namespace pavonix::ai
