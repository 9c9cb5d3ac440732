// The one table of commands the interface calls, shared by every transport (window, browser,
// command line): a name, JSON arguments in, a JSON result or an error text out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/events.hpp"
#include "commands/page_json.hpp"
#include "platform/json_reader.hpp"
#include "platform/result.hpp"
#include "state.hpp"

namespace pavonix::commands {

using platform::JsonValue;
using platform::OrderedJson;

// Turns the `onEvent` argument of a request into the channel its events go to. Each transport
// has its own: the window and the browser name channels by id, the command line prints.
class ChannelFactory {
 public:
  virtual ~ChannelFactory() = default;
  virtual Result<std::shared_ptr<ai::EventChannel>> open(const JsonValue& on_event) = 0;
};

// The arguments of one call, read under the bridge's rules: a missing or mistyped argument is
// refused with "invalid args `key` for command `name`: reason".
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const JsonValue& args, ChannelFactory& channels);

  Result<std::string> string(std::string_view key) const;
  // Absent or null give nullopt.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // Absent or null give nullopt.
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  // A record read by `reader` (JsonValue -> Result<T>); its own refusals keep their text.
  template <class Reader>
  auto record(std::string_view key, Reader&& reader) const
      -> decltype(reader(std::declval<JsonValue>())) {
    auto value = PAVONIX_TRY(required(key));
    auto read = reader(value);
    if (!read) return std::unexpected(refusal(key, read.error().message));
    return read;
  }
  Result<std::shared_ptr<ai::EventChannel>> channel(std::string_view key) const;
  // Any JSON value under `key`; absent or null give nullopt (a duplicated key is refused).
  Result<std::optional<JsonValue>> optional_value(std::string_view key) const;

 private:
  Result<JsonValue> required(std::string_view key) const;
  Error refusal(std::string_view key, std::string_view reason) const;

  std::string command_;
  std::optional<platform::JsonObject> object_;
  ChannelFactory& channels_;
};

using CommandFn = std::function<Result<OrderedJson>(AppState&, const CommandArgs&)>;

bool has_command(std::string_view name);

// Runs one command. `args` is the JSON object of arguments. Whatever goes wrong inside comes
// back as an error text: a command never leaves its caller without an answer.
Result<OrderedJson> invoke(AppState& state, std::string_view name, const JsonValue& args,
                           ChannelFactory& channels);
// The same, from the arguments' JSON text.
Result<OrderedJson> invoke(AppState& state, std::string_view name, std::string_view args_json,
                           ChannelFactory& channels);

// "command NAME not found"
std::string unknown_command_message(std::string_view name);

}  // namespace pavonix::commands
