#pragma once
// The InfluxDB UDP writer: points in line protocol, packed into datagrams of
// at most payload_size bytes (a longer line goes alone). UDP tells nothing
// back: a point the server drops is lost silently.
//
//   auto udp = UdpClient::New("influx", 8089);
//   if (!udp) fail(udp.error());
//   (*udp)->Write({Point{"cpu", {}, {{"value", 1.0}}, {}}});
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/base/error.h"
#include "service/db/influx/point.h"

namespace service::db::influx {

class UdpClient {
 public:
  // Resolves the host and opens a socket bound to that address.
  static Result<std::shared_ptr<UdpClient>> New(const std::string& host, int64_t port, size_t payload_size = 512);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  Error Write(const std::vector<Point>& points);
  // Closes the socket; later writes fail. Closing twice is harmless.
  Error Close();

 private:
  UdpClient(int fd, size_t payload_size) : fd_(fd), payload_size_(payload_size) {}
  Error Send(const std::string& datagram);

  std::mutex mu_;
  int fd_;
  const size_t payload_size_;
};

}  // namespace service::db::influx
