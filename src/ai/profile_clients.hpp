// The model clients of every provider profile. A client is built once for each version of a
// profile and shared by every turn that uses it, so picking a profile (or another model of it)
// for a turn costs no connection set-up.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.hpp"
#include "records/profile.hpp"

namespace pavonix::ai {

// Immutable: a change of profiles builds a new set, and turns keep the clients they began with.
class ProfileClients {
 public:
  struct Entry {
    records::Profile profile;
    // Answers with the profile's own model.
    std::shared_ptr<const AiClient> client;
  };

  // One client per profile. A profile equal to one that `earlier` holds, under the same usage
  // option, keeps its client (and so its open connections). Without profiles, the defaults of
  // a fresh installation stand in as the one active profile.
  ProfileClients(std::vector<records::Profile> profiles, bool request_usage,
                 const ProfileClients* earlier = nullptr);

  const std::vector<Entry>& entries() const { return entries_; }
  // The profile with `id`; nullptr when there is none.
  const Entry* find(std::string_view id) const;
  // The active profile (the first one when none is marked active).
  const Entry& active() const;
  bool requests_usage() const { return request_usage_; }

  // The entry's client answering with `model`: its own client for its own model, else one that
  // shares its connections.
  static std::shared_ptr<const AiClient> client_for(const Entry& entry, const std::string& model);

 private:
  std::vector<Entry> entries_;
  bool request_usage_ = false;
};

}  // namespace pavonix::ai
