#pragma once
// The gateway engine: fetches gateway records, fans realtime node data out to
// one forwarding pipeline per gateway and turns it into payloads for a sender
// the program supplies. It knows nothing of HTTP.
//
// Node subscriptions on the message bus come in through the seam in
// service/gateway/node_subscriber.h (implemented in
// service/gateway/subscription); without one installed, ReceiveMQ subscribes
// nothing and data reaches the pipelines only through publisher().Publish.
//
// Everything a build sets up is bound to the context the caller passes: when
// it ends, each pipeline evicts its publisher subscription, removes its batch
// job and drops its cached values; a send in progress completes.
//
// Threads: a realtime pipeline with an asynchronous sender (send_seam.h) has
// no thread of its own: a message that finds it idle with room in its lane is
// rendered and handed to the sender on the thread that published it (the bus
// thread); a backlog, an ending send and the pipeline's end wake it on a
// small pool shared by every pipeline. One with a blocking sender runs on a
// thread of its own. A batch pipeline has a feeder task and its scheduler job.
// A spooled pipeline (GatewayReceiveSpooled) writes what it takes to its
// spool on the bus thread and sends from the spool on whichever thread woke
// it (service/gateway/spooled.h).
//
// A pipeline never lets an exception end its task: a render or a send that
// throws is logged as that payload's failure and the pipeline goes on.
//
// Delivery figures per gateway, for metrics:
//   for (const auto& s : engine->Stats()) use(s.gateway, s.accepted, s.dropped, s.renderErrors);
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/api/v2/client.h"
#include "service/base/context.h"
#include "service/base/error.h"
#include "service/gateway/node_subscriber.h"
#include "service/gateway/scheduler.h"
#include "service/gateway/send_seam.h"
#include "service/model/data.h"
#include "service/pubsub/pubsub.h"
#include "service/spool/spool.h"

namespace service::gateway {

class Timers;
class WorkPool;
struct SpooledStats;

// A blocking sender: takes one payload, which it then owns, and reports its
// own failures; the send has ended when it returns. (The asynchronous seam
// is SendHandlerFunc, service/gateway/send_seam.h.)
using DataHandlerFunc = std::function<void(std::string payload)>;

// What the publisher did with the messages bound for one gateway, summed over
// every pipeline of that gateway name since the engine was made.
struct PipelineStats {
  std::string gateway;
  uint64_t accepted = 0;  // taken into the pipeline's queue
  // Found the queue full for the whole publish timeout; with a concurrency
  // above 1 also the payloads that found their node's own queue full, or
  // still waited behind their node's send when the pipeline ended.
  uint64_t dropped = 0;
  uint64_t renderErrors = 0;  // payloads the template or the encoding failed on
  // Spooled pipelines only: payloads the spool could not store, sent
  // directly; sends that failed and wait for another attempt.
  uint64_t unspooled = 0;
  uint64_t retries = 0;
};

struct GatewayOptions {
  // Defaults to a fresh api::v2::NewClient().
  std::shared_ptr<api::v2::Client> apiClient;
  // The bus side of ReceiveMQ; can also be installed later.
  std::shared_ptr<NodeSubscriber> subscriber;
  // The scheduler's clock, and whether it runs its own thread (tests drive a
  // stopped one with scheduler().DispatchDue()).
  Scheduler::NowFunc now = &Scheduler::Clock::now;
  bool runScheduler = true;
  // The most payloads of one realtime pipeline in flight at once (below 1
  // counts as 1, one send at a time). Above 1 only payloads of different
  // nodes overlap: a node's payloads go out one after the other, in order,
  // each waiting for the one before; up to the queue length of them wait
  // behind their node's send, and more are dropped. Batch pipelines always
  // send one run at a time.
  int64_t concurrency = 1;
};

class Gateway {
 public:
  using Options = GatewayOptions;

  // The publisher delivers with the given timeout into queues of bufferLen;
  // the scheduler starts at once.
  static std::unique_ptr<Gateway> NewGateway(std::chrono::nanoseconds timeout, size_t bufferLen,
                                             Options options = {});
  // Ends every pipeline still running and waits for it, its sends in flight
  // included (a sender must end every payload it was handed).
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The gateway records of a type, decoded into result.
  // Fails with "查询网关数据错误,%s".
  Error FindGateway(std::string_view gatewayType, api::v2::DecodeTarget* result);

  // Subscribes every node uid on the bus for as long as ctx lasts.
  Error ReceiveMQ(const Context& ctx, const std::vector<std::string>& uids);

  // Sets up the forwarding pipeline of one gateway: "realData" (exactly)
  // sends every message at once, any other type a batch every interval
  // seconds (at least one). The sender is asynchronous (send_seam.h); a
  // batch run lasts until its payload's send has ended, so runs never overlap.
  void GatewayReceiveData(const Context& ctx, std::vector<std::string> uids,
                          std::string gatewayName, std::string templateText,
                          std::string messageType, int64_t interval, SendHandlerFunc handler);
  // The same with a blocking sender: the send has ended when it returns.
  void GatewayReceiveData(const Context& ctx, std::vector<std::string> uids,
                          std::string gatewayName, std::string templateText,
                          std::string messageType, int64_t interval, DataHandlerFunc handler);

  // The same for delivery.mode "spool" (service/gateway/spooled.h): what the
  // pipeline takes is written to the gateway's spool on the bus thread, and
  // sent from there; the sender's outcome says whether a payload leaves the
  // spool, is tried again later or becomes a dead letter. A batch run puts
  // its payload into the spool the same way.
  void GatewayReceiveSpooled(const Context& ctx, std::vector<std::string> uids,
                             std::string gatewayName, std::string templateText,
                             std::string messageType, int64_t interval,
                             std::shared_ptr<spool::Spool> spool, ReportingSendFunc handler);
  // Wakes every spooled pipeline: payloads were put back into their spools.
  void WakeSpooled();

  // The render operations: the template over a list of data points, or over
  // one data message. They keep no state.
  static Result<std::string> Template(std::string_view templateName, std::string_view templateText,
                                      const model::RealTimeDataList& data);
  static Result<std::string> TemplateRealData(std::string_view templateName,
                                              std::string_view templateText,
                                              const model::DataMessage& data);

  // Stops the scheduler: no batch run starts afterwards; runs in progress
  // complete.
  void Stop();

  // Installs the bus side of ReceiveMQ (before the first build).
  void SetNodeSubscriber(std::shared_ptr<NodeSubscriber> subscriber);
  // Waits until the subscriptions of ended contexts are cancelled on the bus.
  void WaitCancellations();
  // Waits until every pipeline whose context has ended is gone, its sends in
  // flight ended included, or the time has passed; true when none is left.
  // (A pipeline of a live context is waited for too: call it between builds.)
  bool WaitPipelines(std::chrono::milliseconds within);

  pubsub::Publisher& publisher() { return p_; }
  Scheduler& scheduler() { return c_; }
  // Pipelines still running (ended ones are reaped lazily).
  size_t RunningPipelines();
  // Delivery figures per gateway name, in name order.
  std::vector<PipelineStats> Stats();

 private:
  struct Pipeline;
  Gateway(std::chrono::nanoseconds timeout, size_t bufferLen, Options options);
  void SetUp(const Context& ctx, std::vector<std::string> uids, std::string gatewayName,
             std::string templateText, std::string messageType, int64_t interval,
             SendHandlerFunc handler, bool ownThread);
  void StartRealtime(std::unique_ptr<Pipeline> pipeline, const Context& pctx,
                     std::vector<std::string> uids, std::string gatewayName,
                     std::string templateText, SendHandlerFunc handler, bool ownThread);
  void Start(std::unique_ptr<Pipeline> pipeline);
  // The pipeline's task has ended (its last step).
  void MarkDone(Pipeline& pipeline);
  void ReapLocked(std::list<std::unique_ptr<Pipeline>>& out);
  std::shared_ptr<pubsub::DeliveryStats> StatsFor(const std::string& gatewayName);
  std::shared_ptr<std::atomic<uint64_t>> RenderErrorsFor(const std::string& gatewayName);
  std::shared_ptr<SpooledStats> SpooledFor(const std::string& gatewayName);

  std::shared_ptr<api::v2::Client> apiClient_;
  const size_t bufferLen_;
  const size_t concurrency_;
  // Runs the realtime pipelines of an asynchronous sender; outlives them all.
  std::unique_ptr<WorkPool> pool_;
  // Wakes spooled pipelines whose next attempt falls due.
  std::unique_ptr<Timers> timers_;
  pubsub::Publisher p_;
  Scheduler c_;

  std::mutex mu_;
  std::condition_variable pipelineEnded_;
  std::shared_ptr<NodeSubscriber> subscriber_;
  std::list<std::unique_ptr<Pipeline>> pipelines_;
  std::map<std::string, std::shared_ptr<pubsub::DeliveryStats>> stats_;
  std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>> renderErrors_;
  std::map<std::string, std::shared_ptr<SpooledStats>> spooled_;
};

}  // namespace service::gateway
