#include "http/gate.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "http/requests.hpp"
#include "platform/socket.hpp"
#include "platform/sync.hpp"
#include "platform/tasks.hpp"
#include "platform/thread.hpp"

namespace runsift::http {

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool LoopbackHost(const httplib::Request& req, int port) {
  if (req.get_header_value_count("Host") != 1) return false;
  std::string host = Lower(req.get_header_value("Host"));
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host == fmt::format("{}:{}", name, port)) return true;
  }
  return false;
}

bool SameOrigin(const httplib::Request& req) {
  std::string site = Lower(req.get_header_value("Sec-Fetch-Site"));
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  if (!req.has_header("Origin")) return true;
  return Lower(req.get_header_value("Origin")) == "http://" + Lower(req.get_header_value("Host"));
}

void IgnoreRanges(const httplib::Request& req) {
  // The library parsed the header before this hook; the request is its own
  // mutable object, handed to the hook as const.
  auto& mutable_req = const_cast<httplib::Request&>(req);
  mutable_req.ranges.clear();
  mutable_req.headers.erase("Range");
}

// --- Reading a request's head ---

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

RequestHead ReadHead(std::string_view bytes, const ConnectionLimits& limits) {
  using State = RequestHead::State;
  size_t blank = bytes.find("\n\r\n");  // the head ends with an empty line
  std::string_view head = blank == std::string_view::npos ? bytes : bytes.substr(0, blank + 3);
  // Header lines so far: every ended line but the request line and the
  // blank one.
  size_t lines = static_cast<size_t>(std::count(head.begin(), head.end(), '\n'));
  size_t other = blank == std::string_view::npos ? 1 : 2;
  size_t header_lines = lines >= other ? lines - other : 0;
  if (header_lines > limits.max_headers) return {State::kTooManyLines};
  if (head.size() > limits.max_head_bytes) return {State::kTooLarge};
  if (blank == std::string_view::npos) return {State::kIncomplete};

  std::optional<size_t> length;
  bool expects_continue = false;
  std::string_view rest = head.substr(head.find('\n') + 1);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(std::string(Trim(line.substr(0, colon))));
    std::string_view value = Trim(line.substr(colon + 1));
    if (name == "content-length") {
      size_t n = 0;
      auto [at, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (length || value.empty() || ec != std::errc() || at != value.data() + value.size()) {
        return {State::kBadLength};
      }
      length = n;
    } else if (name == "transfer-encoding") {
      return {State::kNeedsLength};
    } else if (name == "expect") {
      expects_continue = Lower(std::string(value)) == "100-continue";
    }
  }
  size_t body = length.value_or(0);
  if (body > limits.max_body) return {State::kBodyTooLarge};
  if (bytes.size() < head.size() + body) return {State::kIncomplete, 0, expects_continue};
  return {State::kComplete, head.size() + body};
}

// --- The gate ---

namespace {

using Clock = std::chrono::steady_clock;

// One client connection, owned by the gate while it waits for a request and
// by a worker while that request is answered.
struct Connection {
  platform::Socket fd = platform::kNoSocket;
  uint64_t serial = 0;         // the order connections came in: lower is older
  std::string pending;         // bytes read and not yet handed to the library
  size_t request_size = 0;     // of the request at the front of pending, once whole
  Clock::time_point deadline;  // for the whole next request
  bool fresh = true;           // read from, or entered, since last examined
  bool sent_continue = false;
  bool lingering = false;  // refused: its remaining input is read and dropped
  size_t requests = 0;

  ~Connection() { platform::CloseSocket(fd); }
};

// Sends what it can without waiting; for the gate's own short answers.
void SendNow(platform::Socket fd, std::string_view text) {
  (void)platform::SendNow(fd, text.data(), text.size());
}

std::string_view Refusal(RequestHead::State state) {
  switch (state) {
    case RequestHead::State::kTooLarge:
    case RequestHead::State::kTooManyLines:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    case RequestHead::State::kBodyTooLarge:
      return "HTTP/1.1 413 Payload Too Large\r\n";
    case RequestHead::State::kNeedsLength:
      return "HTTP/1.1 411 Length Required\r\n";
    default:
      return "HTTP/1.1 400 Bad Request\r\n";
  }
}

// The library's view of a connection whose request has arrived whole: it
// reads that request's bytes from those the gate has read (and no further,
// so a request sent behind it stays for the next turn), and writes to the
// socket, giving up when the client takes nothing for the stall time or the
// answer's deadline has passed.
class BufferedStream : public httplib::Stream {
 public:
  BufferedStream(Connection& connection, const ConnectionLimits& limits)
      : connection_(connection),
        stall_(limits.send_stall),
        deadline_(Clock::now() + limits.answer_deadline) {}

  bool is_readable() const override { return consumed_ < connection_.request_size; }
  bool is_writable() const override { return WaitWritable(); }

  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, connection_.request_size - consumed_);
    std::copy_n(connection_.pending.data() + consumed_, n, ptr);
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      std::ptrdiff_t n = platform::SendNow(connection_.fd, ptr + sent, size - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n == platform::kWouldBlock) {
        if (!WaitWritable()) return -1;
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(getsockname, ip, port);
  }
  socket_t socket() const override { return connection_.fd; }

 private:
  bool WaitWritable() const {
    platform::PollFd p{connection_.fd, POLLOUT, 0};
    int n;
    do {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return false;
      n = platform::Poll(&p, 1, static_cast<int>(std::min(stall_, left).count()));
    } while (n < 0);  // interrupted
    return n > 0 && (p.revents & POLLOUT) != 0;
  }

  template <class Get>
  void Address(Get get, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
    if (get(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(service);
    }
  }

  Connection& connection_;
  const std::chrono::milliseconds stall_;
  const Clock::time_point deadline_;
  size_t consumed_ = 0;
};

// How long a refused connection's input is still read, so that the refusal
// reaches the client before the connection closes.
constexpr std::chrono::milliseconds kLinger{2'000};
// Requests on one connection before it is closed after an answer.
constexpr size_t kMaxRequestsPerConnection = 100;

}  // namespace

class LocalServer::Gate {
 public:
  Gate(LocalServer& server, const std::string& name, ConnectionLimits limits)
      : server_(server), limits_(limits), pool_(name, limits.workers) {
    thread_ = platform::StartThread(name + "-gate", [this] { Run(); });
  }

  ~Gate() { Stop(); }

  // A connection the listener accepted.
  void Add(platform::Socket fd) {
    taken_.fetch_add(1, std::memory_order_relaxed);
    platform::SetNonBlocking(fd);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->deadline = Clock::now() + limits_.request_deadline;
    Enter(std::move(connection));
  }

  uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }

  // Closes the waiting connections, then waits for those being answered.
  void Stop() {
    {
      platform::MutexLock guard(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    platform::MutexLock guard(mutex_);
    while (busy_ > 0) idle_.Wait(mutex_);
  }

 private:
  using Shared = std::shared_ptr<Connection>;

  // Hands a connection to the gate thread, or closes it once stopping.
  void Enter(Shared connection) {
    {
      platform::MutexLock guard(mutex_);
      if (stopping_) return;  // closes it
      connection->serial = next_serial_++;
      incoming_.push_back(std::move(connection));
    }
    Wake();
  }

  void Wake() { waker_.Wake(); }

  // The gate thread: reads what arrives on every waiting connection and
  // hands each whole request to a worker.
  void Run() {
    std::vector<Shared> waiting;  // this thread's alone
    std::vector<platform::PollFd> polled;
    for (;;) {
      size_t busy = 0;
      {
        platform::MutexLock guard(mutex_);
        if (stopping_) return;  // waiting closes with this frame
        for (Shared& c : incoming_) waiting.push_back(std::move(c));
        incoming_.clear();
        busy = busy_;
      }
      Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::seconds(1);
      for (Shared& c : waiting) {
        if (c->fresh && !c->lingering) Examine(c);
        if (c && now >= c->deadline) {
          if (!c->lingering && !c->pending.empty()) {
            SendNow(c->fd,
                    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n"
                    "Content-Length: 0\r\n\r\n");
          }
          c.reset();
        }
        if (c) next = std::min(next, c->deadline);
      }
      std::erase(waiting, nullptr);
      Crowd(waiting, busy);

      polled.assign(1, platform::PollFd{waker_.readable(), POLLIN, 0});
      for (const Shared& c : waiting) polled.push_back({c->fd, POLLIN, 0});
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      if (platform::Poll(polled.data(), polled.size(),
                         static_cast<int>(std::max<int64_t>(wait.count(), 0))) < 0) {
        continue;  // interrupted
      }
      if (polled[0].revents != 0) waker_.Drain();
      for (size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents != 0 && !Receive(*waiting[i - 1])) waiting[i - 1].reset();
      }
      std::erase(waiting, nullptr);
    }
  }

  // Reads what has arrived, up to what a request may hold. False when the
  // connection has ended.
  bool Receive(Connection& c) {
    char buffer[16 * 1024];
    size_t room = limits_.max_head_bytes + limits_.max_body + 1;
    for (;;) {
      size_t want = c.lingering ? sizeof buffer
                                : std::min(sizeof buffer, room - std::min(room, c.pending.size()));
      if (want == 0) return true;
      std::ptrdiff_t n = platform::ReceiveNow(c.fd, buffer, want);
      if (n > 0) {
        if (!c.lingering) c.pending.append(buffer, static_cast<size_t>(n));
        c.fresh = true;
        continue;
      }
      return n == platform::kWouldBlock;
    }
  }

  // Acts on what a waiting connection has sent: hands a whole request to a
  // worker (resetting c), refuses a bad one, or leaves it to wait.
  void Examine(Shared& c) {
    c->fresh = false;
    if (c->pending.empty()) return;
    RequestHead head = ReadHead(c->pending, limits_);
    switch (head.state) {
      case RequestHead::State::kIncomplete:
        if (head.expects_continue && !c->sent_continue) {
          SendNow(c->fd, "HTTP/1.1 100 Continue\r\n\r\n");
          c->sent_continue = true;
        }
        return;
      case RequestHead::State::kComplete:
        c->request_size = head.size;
        Dispatch(std::move(c));
        return;
      default:
        SendNow(c->fd, std::string(Refusal(head.state)) +
                           "Connection: close\r\nContent-Length: 0\r\n\r\n");
        platform::ShutdownSend(c->fd);
        c->lingering = true;
        c->pending.clear();
        c->deadline = Clock::now() + kLinger;
        return;
    }
  }

  // Beyond the limit, closes the oldest waiting connections: idle ones
  // (answered, and nothing sent since) first. The newest stay, so a client
  // that has just connected is served even among many slow ones.
  void Crowd(std::vector<Shared>& waiting, size_t busy) {
    auto idle = [](const Shared& c) { return c->requests > 0 && c->pending.empty(); };
    while (!waiting.empty() && waiting.size() + busy > limits_.max_connections) {
      auto oldest =
          std::min_element(waiting.begin(), waiting.end(), [&](const auto& a, const auto& b) {
            return idle(a) != idle(b) ? idle(a) : a->serial < b->serial;
          });
      waiting.erase(oldest);
    }
  }

  void Dispatch(Shared c) {
    {
      platform::MutexLock guard(mutex_);
      ++busy_;
    }
    pool_.Submit([this, c = std::move(c)]() mutable { Answer(std::move(c)); });
  }

  // On a worker: the library answers the request; the connection then
  // waits for its next one, or closes.
  void Answer(Shared c) {
    BufferedStream stream(*c, limits_);
    bool last = ++c->requests >= server_.keep_alive_max_count_;
    bool closed = false;
    bool sent = server_.process_request(stream, last, closed, nullptr);
    // The whole request goes, whether or not the library read all of it (a
    // refusal before the body, a head it could not parse).
    c->pending.erase(0, c->request_size);
    c->sent_continue = false;
    c->fresh = true;
    c->deadline = Clock::now() + limits_.request_deadline;
    if (sent && !closed && !last) Enter(c);
    c.reset();  // closes it unless the gate took it
    platform::MutexLock guard(mutex_);
    if (--busy_ == 0) idle_.SignalAll();
  }

  LocalServer& server_;
  const ConnectionLimits limits_;
  platform::Waker waker_;
  std::atomic<uint64_t> taken_{0};  // connections Add was given, for the tests

  platform::Mutex mutex_{"http.gate"};
  platform::CondVar idle_{&mutex_};
  // State below is protected by mutex_.
  std::vector<Shared> incoming_ GUARDED_BY(mutex_);
  uint64_t next_serial_ GUARDED_BY(mutex_) = 0;
  size_t busy_ GUARDED_BY(mutex_) = 0;  // connections being answered
  bool stopping_ GUARDED_BY(mutex_) = false;

  platform::TaskPool pool_;
  std::thread thread_;
};

namespace {

// httplib's listener hands each accepted connection to this queue, which
// passes it straight on: the gate then holds it without a thread.
class Inline : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

LocalServer::LocalServer(std::string name, ConnectionLimits limits) : name_(std::move(name)) {
  new_task_queue = [] { return new Inline(); };
  set_payload_max_length(limits.max_body);
  set_keep_alive_max_count(kMaxRequestsPerConnection);
  set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    RecordRequest(name_, req.method, req.target, res.status);
  });
  set_socket_options([this](socket_t sock) {
    platform::SetListenerOptions(sock);
    listener_ = sock;
  });
  gate_ = std::make_unique<Gate>(*this, name_, limits);
}

LocalServer::~LocalServer() {
  stop();
  gate_.reset();
}

void LocalServer::Guard(Refuse refuse, HandlerWithResponse then) {
  set_pre_routing_handler([this, refuse = std::move(refuse), then = std::move(then)](
                              const httplib::Request& req, httplib::Response& res) {
    IgnoreRanges(req);
    if (!LoopbackHost(req, port_)) {
      refuse(res, 403, "forbidden host");
      return HandlerResponse::Handled;
    }
    return then(req, res);
  });
}

int LocalServer::Bind(const std::string& host, int port) {
  platform::ClearSocketError();
  int bound = port == 0 ? bind_to_any_port(host) : bind_to_port(host, port) ? port : -1;
  bind_error_ = bound > 0 ? std::string() : platform::LastSocketError();
  // Listening again on a listening socket only lengthens its queue. Here, on
  // the binding thread, no stop can have closed the socket meanwhile.
  if (bound > 0) {
    ::listen(listener_, SOMAXCONN);
    port_ = bound;
  }
  return bound;
}

bool LocalServer::Serve() {
  bool ok = listen_after_bind();
  gate_->Stop();
  return ok;
}

uint64_t LocalServer::connections_taken() const { return gate_->taken(); }

bool LocalServer::process_and_close_socket(socket_t sock) {
  gate_->Add(sock);
  return true;
}

}  // namespace runsift::http
