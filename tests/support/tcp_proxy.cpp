/*
 * Forwards TCP connections from a loopback port to a target and injects network faults on the way.
 * One thread accepts; each connection gets a worker that carries bytes both ways with its own copy
 * of the rule in force when it was accepted. Changing the rule therefore affects new connections,
 * while a generation counter lets workers end older kept-alive HTTP connections at their next
 * request. The threads poll with a short timeout to notice shutdown, and the destructor joins them
 * all.
 */
#include "tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace brisvane::testsupport {
namespace {

constexpr int kPollMs = 20;

// Port 0 asks the system for a free one. SO_REUSEADDR lets SetRule bind the same port again while
// earlier connections are still winding down. Returns -1 on failure.
int listenSocket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// There is no name lookup: the host is a dotted IPv4 address or "localhost".
int connectTo(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed peer into
// an error instead of a SIGPIPE that would end the test program.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Closing with a zero linger time sends a reset instead of an orderly end.
void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

bool looksLikeHttpRequest(std::string_view first) {
  for (std::string_view m : {"GET ", "POST ", "PUT ", "DELETE ", "HEAD ", "PATCH "}) {
    if (first.starts_with(m)) return true;
  }
  return false;
}

}  // namespace

TcpProxy::TcpProxy(std::string targetHost, int targetPort)
    : host_(std::move(targetHost)), targetPort_(targetPort) {
  int fd = listenSocket(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listenFd_ = fd;
  // Started last, because the loop reads listenFd_ at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  // The acceptor must end first: after that no worker can be added and nobody polls the listener.
  // The workers are joined outside the lock.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  int fd = listenFd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::string TcpProxy::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void TcpProxy::SetRule(ProxyRule rule) {
  // Rule and generation change under the lock that acceptLoop holds while copying them, so a
  // worker never pairs an old rule with a new generation.
  std::lock_guard lock(mu_);
  const bool refuse = rule.Fault == NetFault::refuse;
  rule_ = std::move(rule);
  generation_.fetch_add(1);
  // With the listener closed, the system itself refuses new connections. Any other rule opens it
  // again, trying up to 100 times with 10 ms pauses, about a second.
  if (refuse) {
    int fd = listenFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  } else if (listenFd_.load() < 0) {
    // The same port again: the clients keep their address.
    for (int i = 0; i < 100 && listenFd_.load() < 0; ++i) {
      int fd = listenSocket(port_);
      if (fd >= 0) {
        listenFd_ = fd;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
}

void TcpProxy::acceptLoop() {
  while (!stopping_) {
    int lfd = listenFd_.load();
    if (lfd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    accepted_.fetch_add(1);
    std::lock_guard lock(mu_);
    workers_.emplace_back(
        [this, cfd, rule = rule_, gen = generation_.load()] { serve(cfd, rule, gen); });
  }
}

void TcpProxy::serve(int cfd, ProxyRule rule, uint64_t generation) {
  // The target is connected before any client byte is read, so an unreachable target looks like a
  // reset to the client.
  int sfd = connectTo(host_, targetPort_);
  if (sfd < 0) {
    resetClose(cfd);
    return;
  }
  // Without a Match the fault applies from the start; otherwise the first chunk from the client
  // decides, once for the whole connection. When Http is off, header bytes count towards After
  // like any others.
  bool decided = rule.Match.empty();
  bool active = decided && rule.Fault != NetFault::none;
  bool headersDone = !rule.Http;
  std::string headerTail;  // last bytes seen while looking for the blank line
  size_t answerBytes = 0;
  size_t sentByClient = 0;
  bool stalled = false;
  bool isHttp = false;    // the first bytes were an HTTP request line
  bool answered = false;  // answer bytes went out since the client last sent
  char buf[16384];

  auto finish = [&](bool reset) {
    if (reset) {
      resetClose(cfd);
      resetClose(sfd);
    } else {
      ::shutdown(cfd, SHUT_RDWR);
      ::close(cfd);
      ::close(sfd);
    }
  };
  auto applied = [&] { faults_.fetch_add(1); };

  while (!stopping_) {
    pollfd p[2] = {{cfd, POLLIN, 0}, {sfd, static_cast<short>(stalled ? 0 : POLLIN), 0}};
    int n = ::poll(p, 2, kPollMs);
    if (n < 0) break;
    if (n == 0) continue;

    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::recv(cfd, buf, sizeof buf, 0);
      if (r <= 0) {
        finish(false);
        return;
      }
      const std::string_view got(buf, static_cast<size_t>(r));
      if (sentByClient == 0) isHttp = looksLikeHttpRequest(got);
      // A new request on a kept-alive connection that the current rule would treat otherwise.
      if (isHttp && answered) {
        const bool newRule = generation_.load() != generation;
        // Say Match is "/push" and the connection began with another request. A later push on it
        // would escape the fault, so the connection is closed; sent again on a new one, the push
        // is the first chunk and matches.
        const bool nowMatches = !active && !rule.Match.empty() && rule.Fault != NetFault::none &&
                                got.find(rule.Match) != std::string_view::npos;
        if (newRule || nowMatches) {
          finish(false);
          return;
        }
      }
      // Further chunks of the same request must not be taken for a new one; the next answer sets
      // this again.
      answered = false;
      if (!decided) {
        decided = true;
        active = rule.Fault != NetFault::none &&
                 std::string_view(buf, static_cast<size_t>(r)).find(rule.Match) !=
                     std::string_view::npos;
      }
      clientBytes_.fetch_add(static_cast<uint64_t>(r));
      if (stalled) continue;  // swallowed
      size_t forward = static_cast<size_t>(r);
      // With a limit of 1000 and 900 bytes forwarded, a chunk of 300 passes 100 bytes and then
      // both sides are reset. Reaching exactly 1000 does not trigger it.
      if (active && rule.ClientLimit > 0 && sentByClient + forward > rule.ClientLimit) {
        forward = rule.ClientLimit - sentByClient;
        if (forward > 0) sendAll(sfd, buf, forward);
        applied();
        finish(true);
        return;
      }
      sentByClient += forward;
      if (!sendAll(sfd, buf, forward)) {
        finish(false);
        return;
      }
    }

    if (!stalled && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::recv(sfd, buf, sizeof buf, 0);
      if (r <= 0) {
        finish(false);
        return;
      }
      std::string_view chunk(buf, static_cast<size_t>(r));
      answered = true;
      // A ClientLimit fault concerns the upload alone, so answers pass unchanged.
      if (!active || rule.ClientLimit > 0) {
        if (!sendAll(cfd, chunk.data(), chunk.size())) {
          finish(false);
          return;
        }
        continue;
      }
      // The part before the fault's byte count (headers always pass).
      size_t pass = chunk.size();
      if (!headersDone) {
        // The blank line may be split between chunks, so the last three bytes are carried over.
        // With a tail of "\r\n\r" and a chunk starting with "\n", end is 0 and 0 + 4 - 3 = 1 byte
        // of this chunk still belongs to the headers.
        std::string seen = headerTail + std::string(chunk);
        size_t end = seen.find("\r\n\r\n");
        if (end == std::string::npos) {
          headerTail = seen.size() > 3 ? seen.substr(seen.size() - 3) : seen;
        } else {
          headersDone = true;
          size_t headerInChunk = end + 4 - headerTail.size();
          answerBytes = chunk.size() - headerInChunk;
          pass = headerInChunk;
          if (!sendAll(cfd, chunk.data(), pass)) {
            finish(false);
            return;
          }
          chunk.remove_prefix(pass);
          pass = 0;
          answerBytes = 0;
        }
        if (!headersDone) {
          if (!sendAll(cfd, chunk.data(), chunk.size())) {
            finish(false);
            return;
          }
          continue;
        }
      }
      if (rule.Fault == NetFault::trickle) {
        applied();
        for (char c : chunk) {
          // Checking stopping_ for each byte keeps the destructor from waiting for the whole
          // chunk.
          if (stopping_ || !sendAll(cfd, &c, 1)) {
            finish(false);
            return;
          }
          std::this_thread::sleep_for(rule.Gap);
        }
        continue;
      }
      // With After 10, 6 bytes sent and a chunk of 9, room is 4: four bytes pass, the other five
      // are dropped and the fault strikes. A chunk of exactly 4 also triggers it at once, without
      // waiting for more.
      size_t room = rule.After > answerBytes ? rule.After - answerBytes : 0;
      size_t now = std::min(room, chunk.size());
      if (now > 0 && !sendAll(cfd, chunk.data(), now)) {
        finish(false);
        return;
      }
      answerBytes += now;
      if (now == chunk.size() && answerBytes < rule.After) continue;
      applied();
      if (rule.Fault == NetFault::stall) {
        // Both sockets stay open but the target is no longer read, and client bytes are counted
        // and discarded until the client closes or the proxy stops.
        stalled = true;
        continue;
      }
      finish(rule.Fault == NetFault::reset);
      return;
    }
  }
  finish(false);
}

}  // namespace brisvane::testsupport
