#include "platform/socket.hpp"

// winsock2.h (from socket.hpp) before windows.h.
#include <windows.h>
#include <ws2tcpip.h>

#include <fmt/format.h>

#include "platform/wide_win32.hpp"

namespace runsift::platform {

void CloseSocket(Socket socket) {
  if (socket != kNoSocket) ::closesocket(socket);
}

void SetNonBlocking(Socket socket) {
  u_long yes = 1;
  (void)::ioctlsocket(socket, FIONBIO, &yes);
}

namespace {

// Winsock has no per-call "don't wait" flag: the gate's sockets are
// non-blocking (SetNonBlocking), and no signal is raised for a closed peer.
std::ptrdiff_t Outcome(int n) {
  if (n != SOCKET_ERROR) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kSocketFailed;
}

int Clamp(size_t size) { return static_cast<int>(std::min<size_t>(size, 1 << 30)); }

}  // namespace

std::ptrdiff_t SendNow(Socket socket, const char* data, size_t size) {
  return Outcome(::send(socket, data, Clamp(size), 0));
}

std::ptrdiff_t ReceiveNow(Socket socket, char* data, size_t size) {
  return Outcome(::recv(socket, data, Clamp(size), 0));
}

void ShutdownSend(Socket socket) { ::shutdown(socket, SD_SEND); }

int Poll(PollFd* entries, size_t count, int timeout_ms) {
  return ::WSAPoll(entries, static_cast<ULONG>(count), timeout_ms);
}

Waker::Waker() {
  // A listener on a free loopback port, one connection to it, and the
  // listener closed again.
  Socket listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == kNoSocket) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  Socket writer = kNoSocket;
  if (::bind(listener, raw, sizeof address) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, raw, &length) == 0) {
    writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (writer != kNoSocket && ::connect(writer, raw, sizeof address) == 0) {
      read_ = ::accept(listener, nullptr, nullptr);
    }
  }
  CloseSocket(listener);
  if (read_ == kNoSocket) {
    CloseSocket(writer);
    return;
  }
  write_ = writer;
  SetNonBlocking(read_);
  SetNonBlocking(write_);
}

Waker::~Waker() {
  CloseSocket(read_);
  CloseSocket(write_);
}

void Waker::Wake() {
  char byte = 0;
  if (write_ != kNoSocket) (void)SendNow(write_, &byte, 1);
}

void Waker::Drain() {
  char drain[64];
  if (read_ != kNoSocket) (void)ReceiveNow(read_, drain, sizeof drain);
}

void SetListenerOptions(Socket socket) {
  // On Windows SO_REUSEADDR means something else than on POSIX systems: it
  // lets a second socket bind an address and port that a listener holds
  // already, so a second copy of the program would share the port instead
  // of failing. And once SO_REUSEADDR is set, SO_EXCLUSIVEADDRUSE is
  // refused. So only SO_EXCLUSIVEADDRUSE, which keeps every other socket
  // off the port while this one holds it. (Wine follows the Linux rules for
  // both options; the tests there check the refusal of a second copy.)
  BOOL yes = TRUE;
  (void)::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                     sizeof yes);
}

std::string LastSocketError() {
  int code = ::WSAGetLastError();
  if (code == 0) return {};
  wchar_t* text = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) {
    message = Narrow(std::wstring_view(text, length));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
      message.pop_back();
    }
  }
  ::LocalFree(text);
  if (message.empty()) return fmt::format("Winsock error {}", code);
  return fmt::format("{} (Winsock error {})", message, code);
}

void ClearSocketError() { ::WSASetLastError(0); }

}  // namespace runsift::platform
