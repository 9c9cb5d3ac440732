/*
 * Maps each ErrorKind to its lowercase display name.
 */
#include "platform/result.hpp"

namespace pavonix {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_argument:
      return "invalid argument";
    case ErrorKind::not_found:
      return "not found";
    case ErrorKind::conflict:
      return "conflict";
    case ErrorKind::unavailable:
      return "unavailable";
    case ErrorKind::cancelled:
      return "cancelled";
    case ErrorKind::internal:
      break;
  }
  // internal, and any value outside the enumerators, both land here.
  return "internal";
}

}  // namespace pavonix
