// The parts of stream sockets that differ between Winsock and POSIX, for the
// local HTTP servers: closing, sending and receiving without waiting,
// waiting for several sockets at once, waking such a wait, the options of a
// listening socket, and the text of the last socket error.
//
// Thread-safety: every function may be called from any thread; the error
// text is of the calling thread's last socket call.
#pragma once

#include <cstddef>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace runsift::platform {

#if defined(_WIN32)
using Socket = SOCKET;
using PollFd = WSAPOLLFD;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
using PollFd = pollfd;
inline constexpr Socket kNoSocket = -1;
#endif

// What SendNow and ReceiveNow return besides a count of bytes.
inline constexpr std::ptrdiff_t kWouldBlock = -2;
inline constexpr std::ptrdiff_t kSocketFailed = -1;

void CloseSocket(Socket socket);

// Makes every later call on the socket return at once instead of waiting.
void SetNonBlocking(Socket socket);

// Moves what it can without waiting: the bytes moved, 0 when the peer has
// ended (receive only), kWouldBlock or kSocketFailed. An interrupted call is
// repeated; a closed peer never raises a signal.
std::ptrdiff_t SendNow(Socket socket, const char* data, size_t size);
std::ptrdiff_t ReceiveNow(Socket socket, char* data, size_t size);

// Ends the sending half of the connection.
void ShutdownSend(Socket socket);

// Waits up to timeout_ms for the events asked of each entry: poll(2), or
// WSAPoll. The number of entries with events, 0 on timeout, -1 on failure
// (also when interrupted).
int Poll(PollFd* entries, size_t count, int timeout_ms);

// A pair that wakes a Poll: one byte written by Wake makes its first socket
// readable, and Drain reads what has arrived. POSIX: a pipe; Windows, where
// only sockets can be polled: a connected pair on the loopback interface.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  // kNoSocket when the pair could not be made.
  Socket readable() const { return read_; }
  void Wake();
  void Drain();

 private:
  Socket read_ = kNoSocket;
  Socket write_ = kNoSocket;
};

// Set on a listening socket before it binds: a second process must not be
// able to bind the same address and port while this one listens.
void SetListenerOptions(Socket socket);

// The text of the calling thread's last socket error ("" when none), with
// strerror(errno), or the FormatMessage text of WSAGetLastError with its
// number.
std::string LastSocketError();
// Forgets that error, so that a later look finds only newer ones.
void ClearSocketError();

}  // namespace runsift::platform
