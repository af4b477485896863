/*
 * Sends points to InfluxDB as UDP datagrams over one connected socket. New resolves the host and
 * keeps the first address that accepts a connect; Write packs lines and hands the datagrams to
 * Send. The mutex covers fd_, so Close waits for a running Write, and later writes find -1 and
 * fail.
 */
#include "service/db/influx/udp_client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/base/host_port.h"

namespace service::db::influx {

Result<std::shared_ptr<UdpClient>> UdpClient::New(const std::string& host, int64_t port, size_t payload_size) {
  const std::string address = JoinHostPort(host, port);
  if (port <= 0 || port > 65535) return Error("dial udp " + address + ": invalid port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Error("dial udp " + address + ": lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    // Connecting a datagram socket only fixes the peer and sends nothing, so success does not show
    // that a server listens.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(found);
      return std::shared_ptr<UdpClient>(new UdpClient(fd, payload_size == 0 ? 512 : payload_size));
    }
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return Error("dial udp " + address + ": " + last);
}

UdpClient::~UdpClient() { Close(); }

Error UdpClient::Send(const std::string& datagram) {
  if (fd_ < 0) return Error("influx: UDP client is closed");
  if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
    return Error(std::string("write udp: ") + std::strerror(errno));
  }
  return {};
}

Error UdpClient::Write(const std::vector<Point>& points) {
  std::lock_guard lock(mu_);
  std::string datagram;
  for (const auto& p : points) {
    const std::string line = LineProtocol(p) + "\n";
    // With a limit of 512, lines of 200 bytes go out in pairs, as 400 + 200 exceeds it. If a send
    // fails, the points after it are not tried, but earlier datagrams are gone.
    if (!datagram.empty() && datagram.size() + line.size() > payload_size_) {
      if (auto err = Send(datagram)) return err;
      datagram.clear();
    }
    datagram += line;
  }
  if (!datagram.empty()) return Send(datagram);
  return {};
}

Error UdpClient::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before closing, so a failed close is not repeated on a number the system may have
  // reused.
  fd_ = -1;
  if (::close(fd) != 0) return Error(std::string("close udp: ") + std::strerror(errno));
  return {};
}

}  // namespace service::db::influx
