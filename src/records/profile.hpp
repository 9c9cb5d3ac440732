// A provider profile: one model service the user talks to, under a name of their choosing.
// Its key and the values of secret-looking headers live in the credential store; the rest in
// the `profiles` table.
#pragma once

#include <string>
#include <vector>

namespace pavonix::records {

// An extra request header a service needs (an organisation, a routing hint, a key of its own).
struct ProfileHeader {
  std::string name;
  // Secret headers (see storage::is_secret_header) hold what the credential store gave, "" when
  // it gave nothing.
  std::string value;
  bool operator==(const ProfileHeader&) const = default;
};

struct Profile {
  std::string id;
  std::string name;
  std::string api_base;
  std::string api_key;
  // The model a conversation uses unless it picked another.
  std::string model;
  std::vector<ProfileHeader> headers;
  bool active = false;
  bool operator==(const Profile&) const = default;
};

}  // namespace pavonix::records
