/*
 * Relays bytes between Unix-socket clients and a PostgreSQL server, with one thread for each pair
 * of sockets. Accept opens the server side for a client and hands both descriptors to Link, which
 * closes them when it ends. Arm leaves a text under mu_; the link that finds it in a read from its
 * client takes it, withholds what the server sends from then on, and hangs up once Answered sees
 * the reply's end.
 */
#include "faults/cutting_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "support/loopback.h"

namespace fmcc_fault {
namespace {

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return addr;
}

// True when `answer` holds a whole ReadyForQuery message.
bool Answered(const std::string& answer) {
  size_t at = 0;
  while (at + 5 <= answer.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(answer.data() + at);
    // The big-endian length counts its own four bytes but not the type byte: for Z 0 0 0 5 I, len
    // is 5 and the message ends at offset 6.
    const size_t len = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) |
                       (size_t{p[3]} << 8) | size_t{p[4]};
    if (at + 1 + len > answer.size()) return false;
    if (p[0] == 'Z') return true;
    at += 1 + len;
  }
  return false;
}

}  // namespace

CuttingProxy::CuttingProxy(const std::string& dir, const std::string& serverDir)
    : server_(serverDir + "/.s.PGSQL.5432") {
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = Address(dir + "/.s.PGSQL.5432");
  // On failure no thread starts, which is what makes ok() false; the destructor still closes
  // listen_.
  if (listen_ < 0 ||
      ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 16) != 0)
    return;
  accepter_ = std::thread([this] { Accept(); });
}

CuttingProxy::~CuttingProxy() {
  stop_ = true;
  // The accepting thread goes first: once it is joined, links_ can no longer grow while the loop
  // below walks it.
  if (accepter_.joinable()) accepter_.join();
  for (auto& t : links_) t.join();
  if (listen_ >= 0) ::close(listen_);
}

void CuttingProxy::Arm(const std::string& text) {
  std::lock_guard<std::mutex> l(mu_);
  armed_ = text;
  fired_ = false;
}

bool CuttingProxy::Fired() {
  std::lock_guard<std::mutex> l(mu_);
  return fired_;
}

void CuttingProxy::Accept() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address(server_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr),
                                sizeof addr) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    links_.emplace_back([this, client, server] { Link(client, server); });
  }
}

void CuttingProxy::Link(int client, int server) {
  bool cutting = false;
  std::string answer;
  char buf[65536];
  while (!stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    // A hang-up also sets revents, and the read then returns 0 and ends the link.
    if (p[0].revents != 0) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      const std::string sent(buf, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!armed_.empty() && sent.find(armed_) != std::string::npos) {
          // Disarming here keeps the cut to one connection.
          armed_.clear();
          cutting = true;
        }
      }
      if (!fmcc_test::SendAll(server, sent)) break;
    }
    if (p[1].revents != 0) {
      const ssize_t n = ::read(server, buf, sizeof buf);
      if (n <= 0) break;
      if (cutting) {
        answer.append(buf, static_cast<size_t>(n));
        if (Answered(answer)) {
          std::lock_guard<std::mutex> l(mu_);
          // Set before the sockets close, so a caller that sees its connection drop already finds
          // Fired() true.
          fired_ = true;
          break;
        }
      } else if (!fmcc_test::SendAll(
                     client, std::string(buf, static_cast<size_t>(n)))) {
        break;
      }
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace fmcc_fault
