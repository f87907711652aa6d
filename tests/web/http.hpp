// A bare HTTP/1.1 client for the interface tests: it sends exactly the
// headers a test names (a missing Host included), one request per
// connection, and decodes a chunked answer.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace runsift::testing {

#if defined(_WIN32)
// The few POSIX names the tests use, on Winsock. Socket handles fit an int
// here as they do on Windows in practice (they are small kernel handles).
inline constexpr int MSG_NOSIGNAL = 0;
inline int close(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
inline bool SocketsStarted() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
inline int socket(int family, int type, int protocol) {
  SocketsStarted();
  SOCKET s = ::socket(family, type, protocol);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
using ssize_t = long long;
#endif

// Makes a receive on fd give up after seconds.
inline void SetReceiveTimeout(int fd, int seconds) {
#if defined(_WIN32)
  DWORD limit = static_cast<DWORD>(seconds) * 1000;
  setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO,
             reinterpret_cast<const char*>(&limit), sizeof limit);
#else
  timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

inline std::string DecodeChunked(std::string_view body) {
  std::string out;
  for (;;) {
    size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return out;
    size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
    if (size == 0) return out;
    out.append(body.substr(line_end + 2, size));
    body.remove_prefix(line_end + 2 + size + 2);
  }
}

// Connects to 127.0.0.1:port, with a receive buffer of that many bytes
// when given (a client that reads slowly); -1 when the connection is refused.
inline int Connect(int port, int receive_buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
               sizeof receive_buffer);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes the connection (or fails it).
inline std::string ReadToEnd(int fd) {
  std::string raw;
  char buffer[65536];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    raw.append(buffer, static_cast<size_t>(n));
  }
  return raw;
}

// The status, headers and (de-chunked) body of a raw answer; status 0 when
// the bytes hold no answer.
inline Reply ParseReply(const std::string& raw) {
  Reply reply;
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  size_t line = raw.find("\r\n") + 2;
  while (line < head_end) {
    size_t end = raw.find("\r\n", line);
    std::string header = raw.substr(line, end - line);
    size_t colon = header.find(':');
    std::string name = header.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t value = header.find_first_not_of(' ', colon + 1);
    reply.headers[name] = value == std::string::npos ? "" : header.substr(value);
    line = end + 2;
  }
  reply.body = raw.substr(head_end + 4);
  if (reply.headers["transfer-encoding"] == "chunked") reply.body = DecodeChunked(reply.body);
  return reply;
}

// Sends raw bytes exactly as given on a new connection to 127.0.0.1:port
// and reads the answer to the end. The bytes read, however many, come back
// in raw_size. Returns nullopt when the connection is refused.
inline std::optional<Reply> SendRaw(int port, std::string_view raw, size_t* raw_size = nullptr) {
  int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  (void)send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string answer = ReadToEnd(fd);
  close(fd);
  if (raw_size != nullptr) *raw_size = answer.size();
  return ParseReply(answer);
}

// Sends method target to address:port with the given Host header (none
// when host is nullopt), any extra header lines and the body (its
// Content-Length is the caller's). Returns nullopt when the connection is refused.
inline std::optional<Reply> HttpGet(const std::string& address, int port, std::string_view target,
                                    std::optional<std::string> host,
                                    std::string_view method = "GET",
                                    std::string_view extra_headers = "",
                                    std::string_view body = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (host) request += "Host: " + *host + "\r\n";
  request += extra_headers;  // each line ends in CRLF
  request += "Connection: close\r\n\r\n";
  request += body;
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw = ReadToEnd(fd);
  close(fd);
  return ParseReply(raw);
}

// Connects with a 2 KB receive buffer and sends GET target; the answer is
// left for the caller to read. -1 when the connection is refused.
inline int SlowReader(int port, std::string_view target, const std::string& host) {
  int fd = Connect(port, 2048);
  if (fd < 0) return -1;
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

}  // namespace runsift::testing
