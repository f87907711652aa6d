// The gate of the program's two local HTTP servers (the interface on 4213,
// the diagnostics on 6060): how they bind, which Host names they answer
// under, which headers they ignore, how their connections are held so that
// slow or greedy clients cannot stall them, and the record of the requests
// they answered (http/requests.hpp). It sits below both web and
// diagnostics, and is the only code that knows how cpp-httplib holds a
// connection.
//
// Thread-safety: the plain functions may be called from any thread. A
// LocalServer is set up (routes, handlers, Guard) before it listens; then
// Serve runs on one thread and stop may come from any thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace runsift::http {

// ASCII letters in lower case.
std::string Lower(std::string text);

// True when the request has one Host header naming the loopback interface at
// port: 127.0.0.1, localhost or [::1]. Anything else may be a page of another
// site reaching the server through a name that resolves to this machine.
bool LoopbackHost(const httplib::Request& req, int port);

// True unless a browser says that the request comes from a page of another
// origin: Sec-Fetch-Site other than same-origin or none (a typed address, a
// bookmark), or an Origin header other than the server's own. Tools such as
// curl send neither header and pass.
bool SameOrigin(const httplib::Request& req);

// Makes the server ignore Range headers: every answer is whole. Many-part
// ranges would let a small request ask for an answer many times the size of
// the resource. Call from the pre-routing handler.
void IgnoreRanges(const httplib::Request& req);

// How a LocalServer holds its connections.
struct ConnectionLimits {
  // Threads that answer requests; only a request that has arrived whole
  // (its head, and its body up to max_body) reaches one.
  size_t workers = 4;
  // Connections held at once, whether waiting for a request or being
  // answered. A new one beyond this closes the oldest that waits (an idle
  // keep-alive connection first).
  size_t max_connections = 64;
  // A connection must deliver a whole request within this time after it
  // opens or its previous answer was sent; else it is closed (408 if it had
  // begun a request).
  std::chrono::milliseconds request_deadline{10'000};
  // A request's line and headers: at most this many bytes and header lines
  // (else 431). Its body: at most max_body bytes (else 413).
  size_t max_head_bytes = 16 * 1024;
  size_t max_headers = 64;
  size_t max_body = 64 * 1024;
  // An answer that cannot be sent on for this long ends its connection.
  std::chrono::milliseconds send_stall{10'000};
  // An answer not sent whole this long after its request reached a worker
  // ends its connection: a client that reads, but slowly, holds a worker no
  // longer than this.
  std::chrono::milliseconds answer_deadline{60'000};
};

// An httplib server whose connections wait, without a thread, in a gate:
// one thread polls every connection and reads what arrives, and only a
// request that is complete goes to one of a fixed number of worker threads.
// So clients that send a request slowly, or open connections and send
// nothing, hold neither a worker nor more than max_connections descriptors,
// and a normal request is answered at once beside them.
//
// Requests with a chunked body are refused (411): each body's length is
// known before it is read. Every answered request is recorded under the
// server's name (http/requests.hpp).
//
// It binds with the options of platform::SetListenerOptions only
// (SO_REUSEADDR on POSIX systems, SO_EXCLUSIVEADDRUSE on Windows): the
// library's default also sets SO_REUSEPORT, which would let a second copy of
// the program share the port instead of failing to bind. And it listens with the system's longest
// queue of connections not yet accepted: with the library's five, a burst
// of connections fills the queue and the kernel drops the next client's
// first packet, so that client waits a second or more for its retry.
//
// What comes from the library's public interface: the body limit
// (set_payload_max_length), the listener's options and queue
// (set_socket_options, bind_to_port, listen_after_bind), the accept loop's
// hand-over (new_task_queue), the guards (set_pre_routing_handler) and the
// request record (set_logger). The gate answers each whole request through
// process_request, the library's interface for derived servers. One part is
// not public: see process_and_close_socket below.
class LocalServer : public httplib::Server {
 public:
  // Answers a request the guards refuse, in the server's own format:
  // status 403 and a short reason such as "forbidden host".
  using Refuse = std::function<void(httplib::Response&, int status, std::string_view why)>;

  // name names the threads ("<name>-gate", "<name>-<i>") and the server's
  // lines in the request record.
  LocalServer(std::string name, ConnectionLimits limits);
  // Stops listening and closes every connection, after the requests being
  // answered have been.
  ~LocalServer() override;

  // Makes the server answer only under its own address (LoopbackHost, with
  // the bound port) and ignore Range headers (IgnoreRanges); a refused
  // request is answered by refuse. Every other request goes on to then,
  // which answers as a pre-routing handler does. Call once, before Serve;
  // it takes the place of set_pre_routing_handler.
  void Guard(Refuse refuse, HandlerWithResponse then);

  // Binds to host:port, or to a free port when port is 0, and listens.
  // Returns the port, or -1 with bind_error() telling why. Call before
  // Serve, on the thread that may stop the server.
  int Bind(const std::string& host, int port);
  // The system's reason for the last failed Bind ("" when it gave none).
  const std::string& bind_error() const { return bind_error_; }
  // The port of the last good Bind (0 before).
  int port() const { return port_; }

  // Listens until stop (httplib's), then waits until the requests being
  // answered are done and closes every connection. Call after Bind.
  bool Serve();

  // Connections the gate has taken from the listener since the start; for
  // the test that the library still hands them over.
  uint64_t connections_taken() const;

 private:
  class Gate;
  friend class Gate;

  // The one override of a part of cpp-httplib that is not public: the
  // library's listener calls this private virtual for each accepted
  // connection, and here it hands the connection to the gate and returns at
  // once. The public interface offers no other way to hold a connection
  // before its request has arrived: the library's own loop keeps a thread
  // per connection for as long as the client takes to send (its read
  // timeout is per read, not per request), has no limit on header lines and
  // fixes each header line at 8 KB in Debian's compiled library, and its
  // task queue cannot refuse or close a connection. So the 10 s deadline
  // for a whole request, the 16 KB / 64-line head, the connection limit
  // (closing the oldest waiting one) and the 60 s answer deadline all rest
  // on this. `override` makes a library that renames it or drops its
  // virtual fail to compile; a library that stops calling it fails
  // tests/http/gate_test.cpp (the gate then takes no connection).
  bool process_and_close_socket(socket_t sock) override;

  std::string name_;
  std::unique_ptr<Gate> gate_;
  socket_t listener_ = INVALID_SOCKET;  // the socket the last bind made
  std::string bind_error_;
  // Written by Bind before Serve starts the listener; read by the workers
  // only after it has handed them a connection.
  int port_ = 0;
};

// The gate's reading of what a connection has sent so far, exposed for the
// tests.
struct RequestHead {
  enum class State {
    kIncomplete,    // more bytes are needed
    kComplete,      // head and body are all there: size bytes
    kTooLarge,      // 431: the head is longer than the limit
    kTooManyLines,  // 431: more header lines than the limit
    kBodyTooLarge,  // 413
    kNeedsLength,   // 411: a chunked body
    kBadLength,     // 400: a Content-Length that is no number, or two
  };
  State state = State::kIncomplete;
  size_t size = 0;                // head and body, when complete
  bool expects_continue = false;  // "Expect: 100-continue", body not all there
};
RequestHead ReadHead(std::string_view bytes, const ConnectionLimits& limits);

}  // namespace runsift::http
