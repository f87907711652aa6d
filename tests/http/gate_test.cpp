// The gate of the local HTTP servers on its own, on a free port: that the
// library hands it every connection, how it reads a request's head, and the
// answer deadline.
#include "http/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "testutil.hpp"
#include "web/http.hpp"

namespace runsift::http {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::HttpGet;
using testing::SlowReader;
#if defined(_WIN32)
using testing::close;
using testing::MSG_NOSIGNAL;
#endif

// A LocalServer on a free port that answers /small with "ok" (and whatever
// routes add sets), served on a thread of its own until it goes.
class Served {
 public:
  Served(std::string name, ConnectionLimits limits,
         const std::function<void(LocalServer&)>& add = nullptr)
      : server(std::move(name), limits) {
    server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    if (add) add(server);
    port = server.Bind("127.0.0.1", 0);
    host = fmt::format("127.0.0.1:{}", port);
    if (port > 0) serving_ = std::thread([this] { server.Serve(); });
  }
  ~Served() {
    server.stop();
    if (serving_.joinable()) serving_.join();
  }

  LocalServer server;
  int port = -1;
  std::string host;

 private:
  std::thread serving_;
};

// The gate rests on the one override of a part of the library that is not
// public (LocalServer::process_and_close_socket). Should a new version of
// the library stop calling it, its own loop would hold each connection on
// the accepting thread: the gate would take no connection, a connection
// that sends half a request would stall the next client, and a head of more
// than 64 lines would be answered.
TEST(GateTest, TheLibraryHandsEveryConnectionToTheGate) {
  Served served("handover", {.workers = 1});
  ASSERT_GT(served.port, 0);
  const int port = served.port;
  const std::string& host = served.host;

  int half = Connect(port);
  ASSERT_GE(half, 0);
  const std::string begun = "GET /small HTTP/1.1\r\nHost: " + host + "\r\n";
  (void)send(half, begun.data(), begun.size(), MSG_NOSIGNAL);
  auto start = std::chrono::steady_clock::now();
  auto small = HttpGet("127.0.0.1", port, "/small", host);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body, "ok");
  EXPECT_LT(took, 2s) << "a half-sent request held the server";

  std::string lines;
  for (int i = 0; i < 65; ++i) lines += fmt::format("X-Line-{}: {}\r\n", i, i);
  auto many = HttpGet("127.0.0.1", port, "/small", host, "GET", lines);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->status, 431);
  EXPECT_GE(served.server.connections_taken(), 3u);
  close(half);
}

// A client that reads an answer, but slowly, holds the worker only until
// the answer deadline: the one worker then answers the next request.
TEST(LocalServerTest, EndsAnAnswerThatOutlivesItsDeadline) {
  const std::string big(64 << 20, 'x');
  Served served("deadline", {.workers = 1, .answer_deadline = 1s}, [&](LocalServer& server) {
    server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "text/plain");
    });
  });
  ASSERT_GT(served.port, 0);
  const int port = served.port;
  const std::string& host = served.host;

  // 2 KB every 10 ms, for at most 15 s: the whole answer would take over
  // five minutes.
  int fd = SlowReader(port, "/big", host);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::thread reading([&] {
    auto start = std::chrono::steady_clock::now();
    char buffer[2048];
    while (!done && std::chrono::steady_clock::now() - start < 15s &&
           recv(fd, buffer, sizeof buffer, 0) > 0) {
      std::this_thread::sleep_for(10ms);
    }
    close(fd);
  });
  std::this_thread::sleep_for(300ms);  // the worker is sending /big
  auto start = std::chrono::steady_clock::now();
  auto small = HttpGet("127.0.0.1", port, "/small", host);
  auto took = std::chrono::steady_clock::now() - start;
  done = true;
  reading.join();
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body, "ok");
  EXPECT_LT(took, 5s) << "the slow reader held the worker";
}

TEST(ReadHeadTest, ReadsTheHeadAndTheBodyLength) {
  ConnectionLimits limits;
  limits.max_head_bytes = 200;
  limits.max_headers = 3;
  limits.max_body = 10;
  using State = RequestHead::State;
  struct Case {
    std::string bytes;
    State state;
    size_t size;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", State::kComplete, 27},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /next", State::kComplete, 27},
      {"GET / HTTP/1.1\r\nHost: h\r\n", State::kIncomplete, 0},
      {"POST / HTTP/1.1\r\ncontent-LENGTH: 3\r\n\r\nab", State::kIncomplete, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", State::kComplete, 41},
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", State::kBodyTooLarge, 0},
      {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", State::kBadLength, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nab", State::kBadLength, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", State::kNeedsLength, 0},
      {"GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\n", State::kTooManyLines, 0},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), State::kTooLarge, 0},
  };
  for (const Case& c : cases) {
    RequestHead head = ReadHead(c.bytes, limits);
    EXPECT_EQ(head.state, c.state) << c.bytes;
    EXPECT_EQ(head.size, c.size) << c.bytes;
  }
  EXPECT_TRUE(
      ReadHead("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", limits)
          .expects_continue);
}

}  // namespace
}  // namespace runsift::http
