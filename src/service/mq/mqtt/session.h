#pragma once
// Session: an MQTT 3.1.1 connection of our own. A plain session connects
// with clean session on and subscribes with QoS 0: a message is gone once the
// broker sent it. A durable one (options.durable) connects with clean session
// off, subscribes with QoS 1, and acknowledges a message (PUBACK) only after
// the deliver callback for it has returned. A message whose callback had not
// returned when the connection ended (the process died, the socket broke)
// stays unacknowledged in the broker's session and comes again on the next
// connection with the same client id.
//
//   auto s = Session::Connect(options, [](const std::string& topic, const std::string& payload) {
//     return Spool(topic, payload);   // false: no subscription takes this topic (yet)
//   }, on_lost);
//   if (!s) return s.error();
//   if (Error e = (*s)->Subscribe("data/pumpA")) ...
//
// One reader thread, owned by the session, reads the socket, calls deliver
// for each message in arrival order and answers the broker; destroying the
// session disconnects and joins it, waiting for a callback in progress (so a
// session must not be destroyed from its own callback). A callback must not
// wait for the broker through its own session either (Subscribe,
// Unsubscribe, a QoS 1 Publish): only the reader reads the answer, so such a
// call fails after connect_timeout. The reader reads with one blocking recv
// per wake (no poll before it), sends PINGREQ when nothing was sent for
// keep_alive and reports a lost connection when no PINGRESP follows within
// ping_timeout (at most keep_alive).
//
// Everything from the broker is bounded: a packet over max_packet_bytes, a
// remaining length over four bytes, a malformed or unexpected packet, or a
// QoS 2 publish (never granted, as at most QoS 1 is asked for) ends the
// connection and goes to on_lost, called once on the reader thread, like any
// other lost connection. Nothing reaches on_lost after Disconnect.
//
// Durable sessions only: a persistent session hands over what the broker
// kept right after CONNACK, before the program has subscribed again, so a
// message no subscription takes yet (deliver returns false) is held back
// unacknowledged and offered again after each SUBACK and before each later
// message. Whatever is still untaken `unrouted_grace` after connecting (a
// subscription of an earlier run that nothing takes any more) is
// acknowledged and dropped with a warning, so it cannot hold the broker's
// in-flight window; later untaken messages are dropped at once. At most 1,000
// messages and max_packet_bytes are held.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/base/error.h"
#include "service/mq/mqtt/client.h"

namespace service::mq::mqtt {

class Session {
 public:
  // Runs one message; returns false when nothing takes its topic.
  using Deliver = std::function<bool(const std::string& topic, const std::string& payload)>;

  // Dials, sends CONNECT and waits for CONNACK (a refusal is an error naming
  // the broker's reason), all within options.connect_timeout.
  static Result<std::unique_ptr<Session>> Connect(const ClientOptions& options, Deliver deliver,
                                                  LostHandler on_lost);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Subscribes with QoS 0 (durable: 1) and waits for SUBACK; a refusal
  // (0x80), or a durable grant below QoS 1, is an error.
  Error Subscribe(const std::string& filter);
  // Unsubscribes and waits for UNSUBACK.
  Error Unsubscribe(const std::string& filter);
  // Publishes, not retained; QoS 0 returns once sent, QoS 1 waits for PUBACK.
  Error Publish(const std::string& topic, std::string_view payload, int qos = 0);
  // Sends DISCONNECT and closes the socket. Idempotent; safe from a callback.
  void Disconnect();
  // Shuts the socket without DISCONNECT, as a broken link would (tests).
  void Abort();
  bool IsConnected() const;

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace service::mq::mqtt
