#include "platform/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace runsift::platform {

void CloseSocket(Socket socket) {
  if (socket >= 0) ::close(socket);
}

void SetNonBlocking(Socket socket) {
  int flags = ::fcntl(socket, F_GETFL);
  if (flags >= 0) (void)::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

namespace {

template <class Call>
std::ptrdiff_t Repeat(Call call) {
  for (;;) {
    ssize_t n = call();
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? kWouldBlock : kSocketFailed;  // EWOULDBLOCK is EAGAIN here
  }
}

}  // namespace

std::ptrdiff_t SendNow(Socket socket, const char* data, size_t size) {
  return Repeat([&] { return ::send(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

std::ptrdiff_t ReceiveNow(Socket socket, char* data, size_t size) {
  return Repeat([&] { return ::recv(socket, data, size, MSG_DONTWAIT); });
}

void ShutdownSend(Socket socket) { ::shutdown(socket, SHUT_WR); }

int Poll(PollFd* entries, size_t count, int timeout_ms) {
  return ::poll(entries, count, timeout_ms);
}

Waker::Waker() {
  int ends[2];
  if (::pipe(ends) != 0) return;
  read_ = ends[0];
  write_ = ends[1];
}

Waker::~Waker() {
  CloseSocket(read_);
  CloseSocket(write_);
}

void Waker::Wake() {
  char byte = 0;
  if (write_ >= 0) (void)!::write(write_, &byte, 1);
}

void Waker::Drain() {
  char drain[64];
  if (read_ >= 0) (void)!::read(read_, drain, sizeof drain);
}

void SetListenerOptions(Socket socket) {
  // Lets a restarted copy bind while connections of the previous one are in
  // TIME_WAIT; Linux still refuses a second listener on the port. Not
  // SO_REUSEPORT, which would let a second copy share the port.
  int yes = 1;
  (void)::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::string LastSocketError() {
  int code = errno;
  if (code == 0) return {};
  return std::strerror(code);
}

void ClearSocketError() { errno = 0; }

}  // namespace runsift::platform
