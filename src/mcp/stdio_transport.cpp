/*
 * Runs an MCP server as a child process and exchanges one JSON-RPC message per line with it.
 * start_stdio makes a wake pipe and spawns the child, and StdioConnection's reader thread polls
 * stdout, stderr and that pipe. The reader matches responses to waiting entries in pending_,
 * answers server requests, hands notifications to the listener and keeps a redacted stderr tail.
 * request blocks on answered_ until its entry is filled, the deadline passes or its stop token
 * fires. end records the first reason the server went and fails all waiting requests; close also
 * terminates the child, wakes the reader and joins it.
 */
#include "mcp/stdio_transport.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/utf8.hpp"

namespace pavonix::mcp {

namespace {

using platform::ChildProcess;
using platform::FileDescriptor;

// After stdout ends, how long to wait for the process's exit status and its last stderr lines.
constexpr std::chrono::milliseconds kEndingWait{1000};
// Lines that are not messages: the first is logged as a warning, the rest at debug level.
constexpr std::size_t kShownLineLength = 200;
// A request without a deadline still wakes up some day.
constexpr std::chrono::hours kLongestWait{24 * 365};

// Replaces every occurrence of each secret of four or more bytes with four bullets, and leaves
// shorter secrets alone. For example, the secret "tok-9f" in "key=tok-9f" gives "key=••••".
std::string redacted(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 4)) {
      text.replace(at, secret.size(), "\u2022\u2022\u2022\u2022");
    }
  }
  return text;
}

// Keeps at most `length` bytes of the line, decoded lossily, and adds an ellipsis only when
// something was cut. A 250-byte line with length 200 keeps 200 bytes and gains "…".
std::string shown(std::string_view line, std::size_t length) {
  std::string text = platform::decode_utf8_lossy(line.substr(0, length));
  if (line.size() > length) text += "…";
  return text;
}

// Splits what arrives on a stream into lines.
class LineBuffer {
 public:
  // Appends bytes and calls `on_line` for each whole line (without its line feed and a CR before
  // it). False when a line passes `limit`.
  template <class OnLine>
  bool feed(std::string_view bytes, std::size_t limit, OnLine&& on_line) {
    // The search starts at the old size because the kept remainder holds no line feed. For
    // example, buffer "ab" fed "c\r\nde" finds the LF at 4, hands over "abc" and keeps "de".
    std::size_t scanned = buffer_.size();
    buffer_.append(bytes);
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = buffer_.find('\n', scanned);
      if (end == std::string::npos) break;
      std::string_view line(buffer_.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      on_line(line);
      start = scanned = end + 1;
    }
    buffer_.erase(0, start);
    // Only the unfinished remainder is measured, since whole lines were already handed over and
    // erased.
    return buffer_.size() <= limit;
  }
  // What is left without a line feed.
  std::string rest() { return std::exchange(buffer_, {}); }

 private:
  std::string buffer_;
};

// Request ids come from next_id_, starting at 1. pending_ holds nullopt while a caller waits, and
// the answer once take_response or end fills it.
class StdioConnection final : public Connection {
 public:
  StdioConnection(const StdioLaunch& launch, std::unique_ptr<ChildProcess> child,
                  FileDescriptor wake_read, FileDescriptor wake_write)
      : server_(launch.server),
        redactions_(launch.redactions),
        exit_grace_(launch.exit_grace),
        child_(std::move(child)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)) {
    reader_ = std::thread([this] { read_until_end(); });
  }

  ~StdioConnection() override { close(); }

  RequestResult request(std::string_view method, const Json& params,
                        const RequestLimits& limits) override {
    if (limits.stop.stop_requested()) {
      return std::unexpected(RequestFailure{RequestFailure::Kind::cancelled, {}, "cancelled"});
    }
    RequestId id = 0;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return std::unexpected(gone_failure(ending_));
      id = next_id_++;
      // The entry exists before the line is written, so an answer that the reader sees right after
      // the write finds its waiter.
      pending_.emplace(id, std::nullopt);
    }
    if (auto sent = write_line(request_text(id, method, params)); !sent) {
      std::lock_guard lock(mutex_);
      pending_.erase(id);
      // A write that failed because the server already ended reports that ending; any other
      // failure reports the write error itself.
      return std::unexpected(ended_ ? gone_failure(ending_)
                                    : transport_failure(sent.error().message));
    }
    std::unique_lock lock(mutex_);
    // wait_until returns on an answer, a stop request or the deadline (capped at a year from now),
    // and gives the predicate's final value.
    const auto deadline = std::min(limits.deadline, Clock::now() + kLongestWait);
    const bool answered = answered_.wait_until(lock, limits.stop, deadline,
                                               [&] { return pending_.at(id).has_value(); });
    std::optional<RequestResult> answer = std::move(pending_.at(id));
    // Erasing the entry means a late response finds nothing in take_response and is dropped.
    pending_.erase(id);
    lock.unlock();
    if (answered && answer) return std::move(*answer);
    const bool cancelled = limits.stop.stop_requested();
    // With cancel_on_stop the server is told to drop the request, after a timeout as well as after
    // a user stop; a failed send is ignored.
    if (limits.cancel_on_stop) {
      Json cancel = {{"requestId", id},
                     {"reason", cancelled ? "Cancelled by the user" : "Timed out"}};
      static_cast<void>(notify("notifications/cancelled", cancel));
    }
    if (cancelled) {
      return std::unexpected(RequestFailure{RequestFailure::Kind::cancelled, {}, "cancelled"});
    }
    return std::unexpected(RequestFailure{RequestFailure::Kind::timed_out, {}, "timed out"});
  }

  Result<void> notify(std::string_view method, const Json& params) override {
    return write_line(notification_text(method, params));
  }

  void set_protocol(const Protocol&) override {}

  void set_listener(MessageListener listener) override {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

  void start_listening(const std::optional<Json>& listen) override {
    if (!listen) return;
    // A request whose answer nobody waits for: its notifications arrive with the others, and it
    // ends with the process.
    RequestId id = 0;
    {
      std::lock_guard lock(mutex_);
      // No pending_ entry is made, so take_response ignores any response to this id.
      id = next_id_++;
    }
    static_cast<void>(write_line(request_text(id, kListenMethod, *listen)));
  }

  bool alive() const override {
    std::lock_guard lock(mutex_);
    return !ended_;
  }

  std::string ending() const override {
    std::lock_guard lock(mutex_);
    return ending_;
  }

  std::string stderr_tail() const override {
    std::lock_guard lock(mutex_);
    std::string tail;
    for (const std::string& line : stderr_lines_) {
      if (!tail.empty()) tail += '\n';
      tail += line;
    }
    return tail;
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    // Waiting requests fail with this reason before the process is stopped, and any later end call
    // keeps it.
    end("it was shut down");
    {
      std::lock_guard lock(child_mutex_);
      // child_mutex_ keeps this terminate from running at the same time as the reader's
      // wait_for_exit or its own terminate.
      const int status = child_->terminate(exit_grace_);
      spdlog::debug("MCP server {} shut down ({})", server_,
                    platform::describe_wait_status(status));
    }
    const char byte = 1;
    // One byte on the wake pipe makes the reader's poll return, so join does not block on a quiet
    // server; the write is retried when a signal interrupts it.
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  Result<void> write_line(std::string text) {
    text += '\n';
    // write_mutex_ keeps lines from different callers, and the reader's answers, from
    // interleaving.
    std::lock_guard lock(write_mutex_);
    return child_->write(text);
  }

  // Fails every request still waiting, once: the server is gone.
  void end(std::string why) {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    ending_ = std::move(why);
    for (auto& [id, answer] : pending_) {
      if (!answer) answer = std::unexpected(gone_failure(ending_));
    }
    answered_.notify_all();
  }

  void take_line(std::string_view line) {
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    // Parsing without exceptions yields a discarded value for bad JSON, which then becomes a
    // default Incoming.
    Json message = Json::parse(line, nullptr, false);
    Incoming in = message.is_discarded() ? Incoming{} : read_message(std::move(message));
    switch (in.kind) {
      case Incoming::Kind::response:
        return take_response(std::move(in));
      case Incoming::Kind::request:
        // The server asks something of the client (a ping, most often).
        static_cast<void>(write_line(answer_server_request(in)));
        return;
      case Incoming::Kind::notification: {
        MessageListener listener;
        {
          std::lock_guard lock(mutex_);
          listener = listener_;
        }
        if (listener) listener(in);
        return;
      }
      case Incoming::Kind::invalid:
        // Servers must write nothing else to stdout, but some print banners or logs there.
        if (garbage_lines_++ == 0) {
          spdlog::warn("MCP server {} wrote a line that is no MCP message to stdout; skipped: {}",
                       server_, redacted(shown(line, kShownLineLength), redactions_));
        } else {
          spdlog::debug("MCP server {} wrote a line that is no MCP message to stdout: {}", server_,
                        redacted(shown(line, kShownLineLength), redactions_));
        }
        return;
    }
  }

  void take_response(Incoming in) {
    auto id = own_id(in.id);
    std::lock_guard lock(mutex_);
    // A response is dropped when own_id cannot read its id, when no entry waits for that id, or
    // when end already filled the entry.
    auto found = id ? pending_.find(*id) : pending_.end();
    if (found == pending_.end() || found->second) return;  // cancelled, or never ours
    if (in.error) {
      found->second = std::unexpected(RequestFailure{RequestFailure::Kind::rpc, *in.error, {}});
    } else {
      found->second = std::move(in.result);
    }
    answered_.notify_all();
  }

  void take_stderr_line(std::string_view line) {
    // The whole line is logged after redaction and then cut to kStderrLineLength for the tail; the
    // deque keeps only the last kStderrTailLines lines.
    std::string text = redacted(platform::decode_utf8_lossy(line), redactions_);
    spdlog::debug("MCP server {} stderr: {}", server_, text);
    if (text.size() > kStderrLineLength) text = shown(text, kStderrLineLength);
    std::lock_guard lock(mutex_);
    stderr_lines_.push_back(std::move(text));
    if (stderr_lines_.size() > kStderrTailLines) stderr_lines_.pop_front();
  }

  // Reads stdout and stderr until stdout ends (or close wakes it), then notes how the process
  // ended.
  void read_until_end() {
    LineBuffer out;
    LineBuffer err;
    bool out_open = true;
    bool err_open = true;
    bool overflowed = false;
    char buffer[65536];
    while (out_open && !overflowed) {
      // An fd of -1 makes poll ignore that slot, so a closed stderr stops being watched while
      // stdout is still read.
      pollfd fds[3] = {{child_->stdout_fd(), POLLIN, 0},
                       {err_open ? child_->stderr_fd() : -1, POLLIN, 0},
                       {wake_read_.get(), POLLIN, 0}};
      // There is no timeout: only data, an end of stream or the wake byte makes poll return.
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) return;  // closed: close() notes the end
      if (fds[1].revents != 0) err_open = drain(fds[1].fd, buffer, sizeof buffer, err);
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(fds[0].fd, buffer, sizeof buffer);
        if (n > 0) {
          overflowed =
              !out.feed(std::string_view(buffer, static_cast<std::size_t>(n)), kMaxStdioLineBytes,
                        [&](std::string_view line) { take_line(line); });
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          // An end of stream, or a read error other than EINTR or EAGAIN, stops the loop; EINTR
          // and EAGAIN just lead to another poll.
          out_open = false;
        }
      }
    }
    // The overflow reason is recorded first so that waiting requests see it, and then the child is
    // killed with no grace.
    if (overflowed) {
      end("it wrote a line longer than 64 MiB to stdout");
      std::lock_guard lock(child_mutex_);
      child_->terminate(std::chrono::milliseconds(0));
      return;
    }
    // Its last words on stderr come before or right after its end.
    const auto deadline = Clock::now() + kEndingWait;
    while (err_open) {
      // Rounding up keeps a fraction of a millisecond from becoming a zero poll timeout; with 0.3
      // ms left, poll waits 1 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd fd{child_->stderr_fd(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
      err_open = drain(fd.fd, buffer, sizeof buffer, err);
    }
    // Stderr text without a final line feed still reaches the log and the tail.
    if (auto rest = err.rest(); !rest.empty()) take_stderr_line(rest);
    std::optional<int> status;
    {
      std::lock_guard lock(child_mutex_);
      // Waits up to kEndingWait for the exit status; without one, the reason says only that stdout
      // closed.
      status = child_->wait_for_exit(kEndingWait);
    }
    end(status ? fmt::format("its process ended ({})", platform::describe_wait_status(*status))
               : std::string("it closed its stdout"));
  }

  // Reads what stderr holds now; false at its end.
  bool drain(int fd, char* buffer, std::size_t size, LineBuffer& lines) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) {
      lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), kMaxStdioLineBytes,
                 [&](std::string_view line) { take_stderr_line(line); });
      return true;
    }
    // Zero bytes or any other error means stderr ended; EINTR and EAGAIN leave it open for the
    // next poll.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
  }

  const std::string server_;
  const std::vector<std::string> redactions_;
  const std::chrono::milliseconds exit_grace_;
  std::unique_ptr<ChildProcess> child_;
  std::mutex child_mutex_;  // the process's end: reaped by the reader or by close
  std::mutex write_mutex_;  // one line at a time
  FileDescriptor wake_read_;
  FileDescriptor wake_write_;

  mutable std::mutex mutex_;
  std::condition_variable_any answered_;
  std::map<RequestId, std::optional<RequestResult>> pending_;
  RequestId next_id_ = 1;
  MessageListener listener_;
  std::deque<std::string> stderr_lines_;
  bool ended_ = false;
  bool closed_ = false;
  std::string ending_;
  std::atomic<std::size_t> garbage_lines_ = 0;
  std::thread reader_;  // last: started once everything else is there
};

}  // namespace

Result<std::unique_ptr<Connection>> start_stdio(const StdioLaunch& launch) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail(std::system_category().message(errno));
  FileDescriptor wake_read(wake[0]);
  FileDescriptor wake_write(wake[1]);
  platform::ChildLaunch child_launch;
  child_launch.program = launch.program;
  child_launch.argv = launch.argv;
  child_launch.environment = launch.environment;
  child_launch.cwd = launch.cwd;
  auto child = PAVONIX_TRY(ChildProcess::spawn(child_launch));
  spdlog::debug("MCP server {} started: {} (pid {})", launch.server, launch.program, child->pid());
  return std::make_unique<StdioConnection>(launch, std::move(child), std::move(wake_read),
                                           std::move(wake_write));
}

}  // namespace pavonix::mcp
