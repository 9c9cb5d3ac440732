/*
 * Keeps one Slot per configured MCP server and opens its session lazily, on first use. session_of
 * returns a live session, waits while another thread starts one, or starts one itself outside the
 * slot's lock, with a cap on automatic restarts in a time window. Public calls find the slot by
 * name under the hub mutex and then work under the slot's own mutex, so a slow start holds up only
 * its own server. configure keeps only unchanged, unrenewed slots and retires the rest on threads
 * that shutdown joins. Failures become user-facing Error texts, and the last one is kept for
 * status.
 */
#include "mcp/hub.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "mcp/http_transport.hpp"
#include "mcp/session.hpp"
#include "mcp/stdio_transport.hpp"
#include "platform/child_process.hpp"
#include "platform/login_shell.hpp"
#include "sandbox/child_env.hpp"

// The process environment, read whole to build child environments and the login shell's.
extern char** environ;

namespace pavonix::mcp {

namespace {

// What a desktop session's PATH holds at least, should this process have none.
constexpr std::string_view kFallbackPath = "/usr/local/bin:/usr/bin:/bin";

// 30000 ms gives "30 s" and 1500 ms gives "1.5 s".
std::string seconds_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return fmt::format("{} s", span.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(span.count()) / 1000);
}

// Empty when HOME is unset.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

// One configured server and what runs of it.
struct Slot {
  // starting is set while one thread runs start() outside the lock, and others wait on `changed`.
  // started_before makes every start after the first count in `restarts`.
  explicit Slot(ServerConfig c) : config(std::move(c)) {}

  const ServerConfig config;
  std::mutex mutex;
  std::condition_variable_any changed;
  std::shared_ptr<Session> session;
  bool starting = false;
  bool started_before = false;
  bool retired = false;  // shut down for good: taken out of the configuration, or the hub ended
  std::optional<std::string> last_error;
  std::deque<Clock::time_point> restarts;  // automatic starts after the first, recent ones

  // Notes that the session's server has gone, once; the caller holds `mutex`.
  void note_gone_locked(const std::shared_ptr<Session>& gone) {
    // Acts only while `gone` is still the slot's session, so a second report of the same ended
    // session, or of one already replaced, records nothing.
    if (session != gone || !gone) return;
    Connection& connection = gone->connection();
    last_error =
        with_stderr_tail(fmt::format("MCP server {} stopped: {}", config.name, connection.ending()),
                         connection.stderr_tail());
    spdlog::warn("{}", *last_error);
    session.reset();
  }

  // Ends the running session, if any, and waits for it to end.
  void stop_session(bool for_good) {
    std::shared_ptr<Session> running;
    {
      std::lock_guard lock(mutex);
      if (for_good) retired = true;
      running = std::move(session);
      changed.notify_all();
    }
    // Calls still under way hold the session too; its server ends now all the same.
    if (running) running->connection().close();
  }
};

Error not_found(std::string_view server) {
  return Error(fmt::format("No MCP server is named `{}`", server), ErrorKind::not_found);
}

}  // namespace

// The return after the switch covers values outside the enumerators.
std::string_view state_name(ServerState state) {
  switch (state) {
    case ServerState::stopped:
      return "stopped";
    case ServerState::starting:
      return "starting";
    case ServerState::ready:
      return "ready";
    case ServerState::failed:
      return "failed";
    case ServerState::disabled:
      return "disabled";
  }
  return "stopped";
}

std::string model_text(const McpCallResult& result) {
  return result.is_error ? "Error: " + result.text : result.text;
}

struct McpHub::Impl {
  explicit Impl(HubOptions o) : options(std::move(o)) {}

  HubOptions options;
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Slot>> slots;
  std::vector<std::thread> retiring;
  std::once_flag path_once;
  std::string child_path_value;

  // A linear search by name. The shared_ptr keeps the slot alive for its caller even after
  // configure drops it from `slots`.
  std::shared_ptr<Slot> find(std::string_view name) const {
    std::lock_guard lock(mutex);
    auto found = std::ranges::find(slots, name, [](const auto& slot) { return slot->config.name; });
    return found == slots.end() ? nullptr : *found;
  }

  // The PATH stdio servers get and are looked up on: the login shell's folders, then this
  // process's. Read once, on the first start of a stdio server.
  const std::string& child_path() {
    // call_once makes concurrent first starts wait for one read. When the login shell's PATH
    // cannot be read, this process's PATH is used alone, or kFallbackPath when it has none.
    std::call_once(path_once, [&] {
      const char* own = std::getenv("PATH");
      const std::string inherited = own != nullptr ? own : std::string(kFallbackPath);
      const std::string shell = platform::login_shell(options.login_shell);
      auto login = platform::login_shell_path(shell, sandbox::unconfined_environment(environ),
                                              options.login_shell_limit);
      if (login) {
        child_path_value = platform::merge_paths(*login, inherited);
      } else {
        spdlog::warn(
            "The PATH of your login shell could not be read ({}); MCP servers are looked "
            "up on Pavonix's own PATH",
            login.error().message);
        child_path_value = inherited;
      }
    });
    return child_path_value;
  }

  // The server's env or headers with secrets read from the credential store and variables
  // expanded.
  Result<NamedValues> resolved(const ServerConfig& config, const NamedValues& values,
                               std::string_view group) const {
    NamedValues out;
    for (const auto& [name, value] : values) {
      std::string text = value;
      if (options.secrets && is_secret_name(name)) {
        const SecretMember member{std::string(group), name};
        auto stored = options.secrets(secret_entry(config.name, member));
        if (!stored) {
          return fail(fmt::format("its secret `{}.{}` could not be read from the credential "
                                  "store: {}",
                                  group, name, stored.error().message),
                      ErrorKind::unavailable);
        }
        if (!*stored) {
          return fail(fmt::format("its secret `{}.{}` is not in the credential store; set the "
                                  "server's configuration again",
                                  group, name),
                      ErrorKind::unavailable);
        }
        text = std::move(**stored);
      }
      auto expanded = expand_variables(text, [](const std::string& variable) {
        const char* found = std::getenv(variable.c_str());
        return found != nullptr ? std::optional<std::string>(found) : std::nullopt;
      });
      if (!expanded) {
        return fail(fmt::format("`{}.{}`: {}", group, name, expanded.error().message),
                    ErrorKind::unavailable);
      }
      out.emplace_back(name, std::move(*expanded));
    }
    return out;
  }

  Result<std::unique_ptr<Connection>> connect_stdio(const ServerConfig& config) {
    auto env = PAVONIX_TRY(resolved(config, config.env, "env"));
    const std::string& path = child_path();
    auto program = platform::find_program(config.command, path);
    if (!program) {
      return fail(fmt::format("`{}` was not found on PATH (the folders of your login shell's "
                              "PATH and of Pavonix's own)",
                              config.command),
                  ErrorKind::unavailable);
    }
    // Pavonix's own variables stay out; PATH is the merged one; the server's own env last.
    std::map<std::string, std::string> variables;
    // A map holds the variables, so later assignments replace earlier ones: inherited (minus
    // Pavonix's own), then PATH, then the server's env. It also emits them sorted by name.
    for (const std::string& entry : sandbox::unconfined_environment(environ)) {
      const auto equals = entry.find('=');
      if (equals != std::string::npos)
        variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    variables["PATH"] = path;
    StdioLaunch launch;
    for (auto& [name, value] : env) {
      // Non-empty secret values go to the launch's redactions list.
      if (is_secret_name(name) && !value.empty()) launch.redactions.push_back(value);
      variables[name] = std::move(value);
    }
    for (const auto& [name, value] : variables) launch.environment.push_back(name + "=" + value);
    launch.server = config.name;
    launch.program = *program;
    // argv[0] is the command as configured, while `program` is the path found on PATH.
    launch.argv.push_back(config.command);
    launch.argv.insert(launch.argv.end(), config.args.begin(), config.args.end());
    if (config.cwd) {
      launch.cwd =
          config.cwd->starts_with('~') ? home_folder() + config.cwd->substr(1) : *config.cwd;
    }
    launch.exit_grace = options.exit_grace;
    auto connection = start_stdio(launch);
    if (!connection) {
      return fail(fmt::format("{}: {}", *program, connection.error().message),
                  ErrorKind::unavailable);
    }
    return connection;
  }

  Result<std::unique_ptr<Connection>> connect_http(const ServerConfig& config) {
    HttpLaunch launch;
    launch.server = config.name;
    launch.url = config.url;
    launch.headers = PAVONIX_TRY(resolved(config, config.headers, "headers"));
    return start_http(launch);
  }

  // Starts the server's process or connection and opens its session.
  Result<std::shared_ptr<Session>> start(const ServerConfig& config, std::stop_token stop) {
    // Read once (bounded on its own), and not part of the server's own start-up time.
    if (config.transport == Transport::stdio) child_path();
    // The deadline is taken after the PATH read, so a slow login shell does not eat into the
    // server's start limit.
    const auto deadline = Clock::now() + options.start_limit;
    auto connection =
        config.transport == Transport::stdio ? connect_stdio(config) : connect_http(config);
    if (!connection) return std::unexpected(connection.error());
    Session::OpenLimits limits{options.start_limit, deadline, options.discover_limit, stop};
    auto session = Session::open(std::move(*connection), limits);
    if (!session) return std::unexpected(session.error());
    const auto& identity = (*session)->identity();
    spdlog::info("MCP server {} is ready ({} {}, protocol {})", config.name,
                 identity.name.value_or("unnamed"), identity.version.value_or(""),
                 (*session)->protocol().version);
    return session;
  }

  // The server's running session, started when there is none (or it has gone).
  Result<std::shared_ptr<Session>> session_of(Slot& slot, std::stop_token stop) {
    std::unique_lock lock(slot.mutex);
    // Retired and disabled are checked on every pass, since either may change while waiting. A
    // dead session is noted and then replaced. While another thread is starting, this one waits
    // and, once woken, checks again.
    for (;;) {
      if (slot.retired) {
        return fail(fmt::format("MCP server {} was shut down", slot.config.name),
                    ErrorKind::unavailable);
      }
      if (slot.config.disabled) {
        return fail(fmt::format("MCP server {} is disabled in its configuration", slot.config.name),
                    ErrorKind::unavailable);
      }
      if (slot.session && slot.session->connection().alive()) return slot.session;
      if (slot.session) slot.note_gone_locked(slot.session);
      if (!slot.starting) break;
      slot.changed.wait(lock, stop, [&] { return !slot.starting; });
      if (stop.stop_requested()) return fail_cancelled();
    }
    // Restarts older than the window are dropped first. With a limit of 3 in 60 s, three automatic
    // restarts within a minute go through, and a fourth is refused until the oldest one ages out.
    if (slot.started_before) {
      const auto now = Clock::now();
      while (!slot.restarts.empty() && now - slot.restarts.front() >= options.restart_window) {
        slot.restarts.pop_front();
      }
      if (slot.restarts.size() >= options.restarts_per_window) {
        return fail(fmt::format("MCP server {} was started again {} times within {} and is left "
                                "stopped for now; restart it from Settings to try at once. {}",
                                slot.config.name, slot.restarts.size(),
                                seconds_text(options.restart_window), slot.last_error.value_or("")),
                    ErrorKind::unavailable);
      }
      slot.restarts.push_back(now);
    }
    // The first start is never counted; started_before makes every later start count.
    slot.started_before = true;
    slot.starting = true;
    // Unlocked for the start so status calls don't block on it; `starting` keeps other callers
    // waiting instead of starting a second session.
    lock.unlock();

    auto started = start(slot.config, stop);

    lock.lock();
    // Cleared and broadcast on success and failure alike, so waiters never hang.
    slot.starting = false;
    slot.changed.notify_all();
    if (!started) {
      // A cancelled start is not recorded as the slot's last error.
      if (is_cancelled(started.error())) return std::unexpected(started.error());
      slot.last_error = fmt::format("MCP server {} could not start: {}", slot.config.name,
                                    started.error().message);
      spdlog::warn("{}", *slot.last_error);
      return fail(*slot.last_error, ErrorKind::unavailable);
    }
    // The slot was retired during the start, so the new session is closed at once instead of being
    // kept.
    if (slot.retired) {
      lock.unlock();
      (*started)->connection().close();
      return fail(fmt::format("MCP server {} was shut down", slot.config.name),
                  ErrorKind::unavailable);
    }
    slot.last_error.reset();
    slot.session = *started;
    return slot.session;
  }

  // A dead session is noted first so it shows as failed with its ending. The state is chosen in
  // order: disabled, starting, ready, failed.
  ServerStatus status_of(Slot& slot) const {
    std::lock_guard lock(slot.mutex);
    ServerStatus status;
    status.name = slot.config.name;
    status.transport = slot.config.transport;
    if (slot.session && !slot.session->connection().alive()) slot.note_gone_locked(slot.session);
    status.last_error = slot.last_error;
    if (slot.config.disabled) {
      status.state = ServerState::disabled;
    } else if (slot.starting) {
      status.state = ServerState::starting;
    } else if (slot.session) {
      status.state = ServerState::ready;
    } else if (slot.last_error) {
      status.state = ServerState::failed;
    }
    if (slot.session) {
      status.protocol_version = slot.session->protocol().version;
      status.server_name = slot.session->identity().name;
      status.server_version = slot.session->identity().version;
      status.tool_count = slot.session->tool_count();
    }
    return status;
  }

  // The failure of a request on a running session as the user reads it.
  Error request_error(Slot& slot, const std::shared_ptr<Session>& session,
                      const RequestFailure& failure, std::string_view what,
                      std::chrono::milliseconds limit) {
    const std::string& name = slot.config.name;
    switch (failure.kind) {
      case RequestFailure::Kind::cancelled:
        return Error("Cancelled by the user", ErrorKind::cancelled);
      case RequestFailure::Kind::timed_out:
        return Error(fmt::format("MCP server {} did not answer {} within {}; it was cancelled",
                                 name, what, seconds_text(limit)),
                     ErrorKind::unavailable);
      case RequestFailure::Kind::rpc:
        return Error(fmt::format("MCP server {} refused {}: {}", name, what, describe(failure.rpc)),
                     ErrorKind::unavailable);
      case RequestFailure::Kind::gone: {
        // The stderr tail is read before the slot notes the session gone, and joins the error
        // text.
        const std::string tail = session->connection().stderr_tail();
        {
          std::lock_guard lock(slot.mutex);
          slot.note_gone_locked(session);
        }
        return Error(
            with_stderr_tail(
                fmt::format("MCP server {} stopped during {}: {}", name, what, failure.text), tail),
            ErrorKind::unavailable);
      }
      case RequestFailure::Kind::transport:
        break;
    }
    return Error(fmt::format("MCP server {} could not take {}: {}", name, what, failure.text),
                 ErrorKind::unavailable);
  }
};

McpHub::McpHub(HubOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

McpHub::~McpHub() {
  shutdown();
}

void McpHub::configure(const McpConfig& config, const std::vector<std::string>& renewed) {
  // A slot is kept only when its config is equal and its name is not in `renewed`; every other old
  // slot is retired on a thread stored in `retiring`.
  std::lock_guard lock(impl_->mutex);
  std::vector<std::shared_ptr<Slot>> next;
  std::vector<std::shared_ptr<Slot>> gone;
  for (const ServerConfig& server : config.servers) {
    auto kept = std::ranges::find_if(impl_->slots, [&](const auto& slot) {
      return slot->config == server && std::ranges::find(renewed, server.name) == renewed.end();
    });
    next.push_back(kept != impl_->slots.end() ? *kept : std::make_shared<Slot>(server));
  }
  for (const auto& slot : impl_->slots) {
    if (std::ranges::find(next, slot) == next.end()) gone.push_back(slot);
  }
  impl_->slots = std::move(next);
  for (auto& slot : gone) {
    impl_->retiring.emplace_back([slot] { slot->stop_session(true); });
  }
}

std::vector<ServerStatus> McpHub::status() const {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(impl_->mutex);
    // The list is copied under the hub lock, and each slot is then queried under its own lock
    // only.
    slots = impl_->slots;
  }
  std::vector<ServerStatus> out;
  out.reserve(slots.size());
  for (const auto& slot : slots) out.push_back(impl_->status_of(*slot));
  return out;
}

Result<ServerStatus> McpHub::status(std::string_view server) const {
  auto slot = impl_->find(server);
  if (!slot) return std::unexpected(not_found(server));
  return impl_->status_of(*slot);
}

Result<std::vector<McpTool>> McpHub::tools(std::string_view server, std::stop_token stop) {
  auto slot = impl_->find(server);
  if (!slot) return std::unexpected(not_found(server));
  auto session = PAVONIX_TRY(impl_->session_of(*slot, stop));
  const auto limit = slot->config.timeout;
  // The timeout is the slot's configured one; a cancellation is told to the server as well.
  auto tools = session->tools(RequestLimits{Clock::now() + limit, stop, true, {}});
  if (tools) return tools;
  if (is_cancelled(tools.error())) return std::unexpected(tools.error());
  // A failed listing on a dead connection is reported as the server having stopped, with its
  // stderr tail.
  if (!session->connection().alive()) {
    return std::unexpected(impl_->request_error(*slot, session,
                                                gone_failure(session->connection().ending()),
                                                "the listing of its tools", limit));
  }
  return fail(
      fmt::format("MCP server {} could not list its tools: {}", server, tools.error().message),
      ErrorKind::unavailable);
}

Result<McpCallResult> McpHub::call(std::string_view server, std::string_view tool,
                                   const Json& arguments, std::stop_token stop,
                                   std::optional<std::chrono::milliseconds> timeout) {
  if (stop.stop_requested()) return fail_cancelled();
  auto slot = impl_->find(server);
  if (!slot) return std::unexpected(not_found(server));
  auto session = PAVONIX_TRY(impl_->session_of(*slot, stop));
  // A per-call timeout overrides the configured one and is the span named in a timeout error.
  const auto limit = timeout.value_or(slot->config.timeout);
  const std::string what = fmt::format("the call of {}", tool);
  auto answer = session->call_tool(tool, arguments, RequestLimits{Clock::now() + limit, stop});
  if (!answer) {
    return std::unexpected(impl_->request_error(*slot, session, answer.error(), what, limit));
  }
  auto result = read_call_result(*answer);
  if (!result) {
    return fail(fmt::format("MCP server {} answered {} in a way Pavonix cannot use: {}", server,
                            what, result.error().message),
                ErrorKind::unavailable);
  }
  return result;
}

Result<ServerStatus> McpHub::restart(std::string_view server) {
  auto slot = impl_->find(server);
  if (!slot) return std::unexpected(not_found(server));
  if (slot->config.disabled) {
    return fail(fmt::format("MCP server {} is disabled in its configuration", server),
                ErrorKind::invalid_argument);
  }
  // Not retiring the slot: its counters are cleared so the next start counts as a first one.
  slot->stop_session(false);
  {
    std::lock_guard lock(slot->mutex);
    slot->restarts.clear();
    slot->started_before = false;
    slot->last_error.reset();
  }
  // A failed start shows in the status.
  static_cast<void>(impl_->session_of(*slot, {}));
  return impl_->status_of(*slot);
}

void McpHub::shutdown() {
  std::vector<std::shared_ptr<Slot>> slots;
  std::vector<std::thread> retiring;
  {
    std::lock_guard lock(impl_->mutex);
    // Slots and pending retirement threads are both taken out, so every thread is joined here, and
    // a second call, such as the destructor's, finds nothing.
    slots = std::move(impl_->slots);
    impl_->slots.clear();
    retiring = std::move(impl_->retiring);
    impl_->retiring.clear();
  }
  // All at once, so that ending many servers takes as long as ending the slowest.
  for (auto& slot : slots) retiring.emplace_back([slot] { slot->stop_session(true); });
  for (auto& thread : retiring) thread.join();
}

}  // namespace pavonix::mcp
