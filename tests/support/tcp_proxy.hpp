#pragma once
// A TCP proxy on 127.0.0.1 in front of one target (the fake backend, the Firebird server)
// that injects network faults: refused connections, a reset in the middle of an answer, a
// stalled answer, an answer trickled byte by byte, and an answer cut cleanly after some bytes.
//
// Faults follow the current rule. A rule may name a text that the first bytes a client sends
// must contain (an HTTP request line such as "GET /api/v1/sync/config"); other connections
// pass untouched. For HTTP the byte counts start after the answer's headers, so "reset after
// 5 bytes" means 5 bytes into the body. A rule may instead count the bytes the client sends
// (a Firebird link cut in the middle of a conversation): once the client would send more than
// the count, the connection is reset.
//
// A client that keeps an HTTP connection alive across requests meets each new rule as if it
// connected afresh: when a later request on such a connection comes after a rule change, or
// names the rule's text while the connection's first request did not, the proxy closes the
// connection without forwarding it, as a server closing an idle connection would, and the
// client's reconnect gets the current rule.
//
// Every connection runs on its own thread; the proxy joins them all when destroyed. All
// methods are thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::testsupport {

enum class NetFault {
  none,
  refuse,   // nothing listens: connecting fails
  reset,    // forward `after` bytes of the answer, then reset both sides
  stall,    // forward `after` bytes of the answer, then nothing more, holding the connection
  trickle,  // forward the answer one byte per `gap`
  cut,      // forward `after` bytes of the answer, then close both sides cleanly
};

struct ProxyRule {
  NetFault Fault = NetFault::none;
  std::string Match;  // empty: every connection
  size_t After = 0;   // answer bytes (after the HTTP headers when `http`) before the fault
  bool Http = true;   // count from the end of the answer's headers
  // When set, count the bytes the client sends instead: past this many, reset (any fault
  // but none and refuse).
  size_t ClientLimit = 0;
  std::chrono::milliseconds Gap{20};
};

class TcpProxy {
 public:
  TcpProxy(std::string targetHost, int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:<port>"

  // Applies to connections accepted from now on (and stops or restarts listening for refuse).
  void SetRule(ProxyRule rule);
  void clear() { SetRule(ProxyRule{}); }

  // Connections whose rule's fault was applied, and bytes the client sent, since the start.
  size_t FaultsApplied() const { return faults_.load(); }
  uint64_t ClientBytes() const { return clientBytes_.load(); }
  // Connections accepted since the start.
  size_t ConnectionsAccepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void serve(int clientFd, ProxyRule rule, uint64_t generation);
  bool listenOnPort();

  std::string host_;
  int targetPort_;
  int port_ = 0;
  std::atomic<int> listenFd_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> faults_{0};
  std::atomic<uint64_t> clientBytes_{0};
  std::atomic<size_t> accepted_{0};
  std::atomic<uint64_t> generation_{0};  // rules set so far

  mutable std::mutex mu_;
  ProxyRule rule_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace brisvane::testsupport
