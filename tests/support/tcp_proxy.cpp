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

int listen_socket(int port) {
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

int connect_to(const std::string& host, int port) {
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

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Closing with a zero linger time sends a reset instead of an orderly end.
void reset_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

bool looks_like_http_request(std::string_view first) {
  for (std::string_view m : {"GET ", "POST ", "PUT ", "DELETE ", "HEAD ", "PATCH "}) {
    if (first.starts_with(m)) return true;
  }
  return false;
}

}  // namespace

TcpProxy::TcpProxy(std::string target_host, int target_port)
    : host_(std::move(target_host)), target_port_(target_port) {
  int fd = listen_socket(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  int fd = listen_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::string TcpProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void TcpProxy::set_rule(ProxyRule rule) {
  std::lock_guard lock(mu_);
  const bool refuse = rule.fault == NetFault::refuse;
  rule_ = std::move(rule);
  generation_.fetch_add(1);
  if (refuse) {
    int fd = listen_fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  } else if (listen_fd_.load() < 0) {
    // The same port again: the clients keep their address.
    for (int i = 0; i < 100 && listen_fd_.load() < 0; ++i) {
      int fd = listen_socket(port_);
      if (fd >= 0) {
        listen_fd_ = fd;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
}

void TcpProxy::accept_loop() {
  while (!stopping_) {
    int lfd = listen_fd_.load();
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
  int sfd = connect_to(host_, target_port_);
  if (sfd < 0) {
    reset_close(cfd);
    return;
  }
  bool decided = rule.match.empty();
  bool active = decided && rule.fault != NetFault::none;
  bool headers_done = !rule.http;
  std::string header_tail;  // last bytes seen while looking for the blank line
  size_t answer_bytes = 0;
  size_t sent_by_client = 0;
  bool stalled = false;
  bool is_http = false;   // the first bytes were an HTTP request line
  bool answered = false;  // answer bytes went out since the client last sent
  char buf[16384];

  auto finish = [&](bool reset) {
    if (reset) {
      reset_close(cfd);
      reset_close(sfd);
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
      if (sent_by_client == 0) is_http = looks_like_http_request(got);
      // A new request on a kept-alive connection that the current rule would treat otherwise.
      if (is_http && answered) {
        const bool newRule = generation_.load() != generation;
        const bool nowMatches = !active && !rule.match.empty() && rule.fault != NetFault::none &&
                                got.find(rule.match) != std::string_view::npos;
        if (newRule || nowMatches) {
          finish(false);
          return;
        }
      }
      answered = false;
      if (!decided) {
        decided = true;
        active = rule.fault != NetFault::none &&
                 std::string_view(buf, static_cast<size_t>(r)).find(rule.match) !=
                     std::string_view::npos;
      }
      client_bytes_.fetch_add(static_cast<uint64_t>(r));
      if (stalled) continue;  // swallowed
      size_t forward = static_cast<size_t>(r);
      if (active && rule.client_limit > 0 && sent_by_client + forward > rule.client_limit) {
        forward = rule.client_limit - sent_by_client;
        if (forward > 0) send_all(sfd, buf, forward);
        applied();
        finish(true);
        return;
      }
      sent_by_client += forward;
      if (!send_all(sfd, buf, forward)) {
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
      if (!active || rule.client_limit > 0) {
        if (!send_all(cfd, chunk.data(), chunk.size())) {
          finish(false);
          return;
        }
        continue;
      }
      // The part before the fault's byte count (headers always pass).
      size_t pass = chunk.size();
      if (!headers_done) {
        std::string seen = header_tail + std::string(chunk);
        size_t end = seen.find("\r\n\r\n");
        if (end == std::string::npos) {
          header_tail = seen.size() > 3 ? seen.substr(seen.size() - 3) : seen;
        } else {
          headers_done = true;
          size_t header_in_chunk = end + 4 - header_tail.size();
          answer_bytes = chunk.size() - header_in_chunk;
          pass = header_in_chunk;
          if (!send_all(cfd, chunk.data(), pass)) {
            finish(false);
            return;
          }
          chunk.remove_prefix(pass);
          pass = 0;
          answer_bytes = 0;
        }
        if (!headers_done) {
          if (!send_all(cfd, chunk.data(), chunk.size())) {
            finish(false);
            return;
          }
          continue;
        }
      }
      if (rule.fault == NetFault::trickle) {
        applied();
        for (char c : chunk) {
          if (stopping_ || !send_all(cfd, &c, 1)) {
            finish(false);
            return;
          }
          std::this_thread::sleep_for(rule.gap);
        }
        continue;
      }
      size_t room = rule.after > answer_bytes ? rule.after - answer_bytes : 0;
      size_t now = std::min(room, chunk.size());
      if (now > 0 && !send_all(cfd, chunk.data(), now)) {
        finish(false);
        return;
      }
      answer_bytes += now;
      if (now == chunk.size() && answer_bytes < rule.after) continue;
      applied();
      if (rule.fault == NetFault::stall) {
        stalled = true;
        continue;
      }
      finish(rule.fault == NetFault::reset);
      return;
    }
  }
  finish(false);
}

}  // namespace brisvane::testsupport
