/*
 * Turns gateway snapshots and the process counters into two documents: Prometheus text and the
 * JSON of the status page. ReadProcess copies the shared atomics into a plain struct, and both
 * renderers then work on the values they are given, so one set of snapshots can feed both.
 * PrometheusText collects metric families in a vector, labels them for the replica as the last
 * step and serializes them. StatusJson builds one nested value per gateway and encodes the whole
 * at the end.
 */
#include "service/metrics/exposition.h"

#include "service/metrics/sending.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "service/base/value.h"
#include "service/json/json.h"

namespace service::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The process figures are independent counts, so a load has to be atomic but needs no ordering
// against the others.
constexpr auto kRelaxed = std::memory_order_relaxed;

// These labels identify a gateway's series in every per-gateway family. PrometheusText puts the
// cause before them for failures and the replica after them. Because mode is a label, a gateway
// whose mode changes goes on as a different series.
std::vector<ClientMetric::Label> GatewayLabels(const GatewaySnapshot& g) {
  return {{"id", g.id}, {"mode", g.mode}, {"name", g.name}};
}

// The metric list starts empty and the caller fills it. The serializer picks the member of
// ClientMetric to print by the family's type, so the type given here must match the member the
// caller sets.
MetricFamily Family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

// Sets the counter member alone, so the result belongs in a family of type Counter; under another
// type the serializer would print a different member.
ClientMetric CounterOf(std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  return m;
}

// The counterpart of CounterOf for values that can also fall, to be put in a family of type Gauge.
ClientMetric GaugeOf(std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

// One value per gateway (per spooled gateway with spooledOnly).
template <class Get>
MetricFamily PerGateway(const std::vector<GatewaySnapshot>& gateways, std::string name,
                        std::string help, MetricType type, Get get, bool spooledOnly = false) {
  // The family is returned even when no gateway adds a series to it, and its help and type lines
  // are then still printed.
  MetricFamily f = Family(std::move(name), std::move(help), type);
  for (const auto& g : gateways) {
    if (spooledOnly && !g.spool.on) continue;
    // The getters return integers or doubles, depending on the figure; the cast brings them to the
    // one type a metric holds.
    const double v = static_cast<double>(get(g));
    // Every type but Gauge is treated as a counter here, so a histogram cannot go through this
    // helper and is built by hand in PrometheusText.
    f.metric.push_back(type == MetricType::Gauge ? GaugeOf(GatewayLabels(g), v)
                                                 : CounterOf(GatewayLabels(g), v));
  }
  return f;
}

// The spool's families, for the gateways that deliver through one; none at
// all without such a gateway, so that the text of drop mode stays as it was.
void AddSpoolFamilies(const std::vector<GatewaySnapshot>& gateways,
                      std::vector<MetricFamily>& families) {
  // Without this return the seven families would be added with no series, and their help and type
  // lines would show up in the text. An empty gateway list returns here too.
  if (std::none_of(gateways.begin(), gateways.end(), [](const auto& g) { return g.spool.on; })) {
    return;
  }
  // The last argument of PerGateway restricts each family to gateways with a spool: with three
  // gateways of which one spools, each family gets one series. The getter's type is left generic
  // because each lambda passed in has its own.
  auto add = [&](std::string name, std::string help, MetricType type, auto get) {
    families.push_back(PerGateway(gateways, std::move(name), std::move(help), type, get, true));
  };
  add("gateway_spool_payloads", "Payloads waiting in the gateway's spool.", MetricType::Gauge,
      [](const auto& g) { return g.spool.payloads; });
  add("gateway_spool_bytes", "Bytes of the payloads waiting in the gateway's spool.",
      MetricType::Gauge, [](const auto& g) { return g.spool.bytes; });
  add("gateway_spool_oldest_age_seconds",
      "Age of the oldest payload waiting in the gateway's spool; 0 when it is empty.",
      MetricType::Gauge, [](const auto& g) { return g.spool.oldestAgeSeconds; });
  add("gateway_dead_letters", "Dead letters kept for the gateway.", MetricType::Gauge,
      [](const auto& g) { return g.spool.deadLetters; });
  add("gateway_send_retries_total", "Sends of spooled payloads that failed and wait for another attempt.",
      MetricType::Counter, [](const auto& g) { return g.spool.retries; });
  add("gateway_spool_drops_total",
      "Spooled payloads dropped, oldest first, past the spool's byte or age limit.",
      MetricType::Counter, [](const auto& g) { return g.spool.drops; });
  add("gateway_unspooled_total", "Payloads the spool could not store, sent directly instead.",
      MetricType::Counter, [](const auto& g) { return g.spool.unspooled; });
}

}  // namespace

ProcessSnapshot ReadProcess() {
  const ProcessFigures& p = Process();
  // The values are matched to the fields of ProcessSnapshot by position. All the fields are
  // uint64_t, so a swapped pair would compile and report one figure under another's name. The
  // loads run one after another, so a message arriving meanwhile may show in one figure and not in
  // another.
  return {p.busReceived.load(kRelaxed), p.busUndecodable.load(kRelaxed), p.builds.load(kRelaxed),
          p.failedBuilds.load(kRelaxed), p.reloads.load(kRelaxed), p.subscribedNodes.load(kRelaxed)};
}

// Families appear in the text in the order they are pushed here. The gateways are expected to have
// distinct label sets, since two with the same id, mode and name would produce the same series
// twice.
std::string PrometheusText(const std::vector<GatewaySnapshot>& gateways,
                           const ProcessSnapshot& process, const Replica& replica) {
  std::vector<MetricFamily> families;
  families.push_back(PerGateway(gateways, "gateway_messages_accepted_total",
                                "Data messages taken into the gateway's pipeline.",
                                MetricType::Counter, [](const auto& g) { return g.accepted; }));
  families.push_back(PerGateway(gateways, "gateway_messages_dropped_total",
                                "Data messages dropped because the pipeline queue stayed full.",
                                MetricType::Counter, [](const auto& g) { return g.dropped; }));
  families.push_back(PerGateway(gateways, "gateway_render_errors_total",
                                "Payloads that could not be rendered or encoded.",
                                MetricType::Counter, [](const auto& g) { return g.renderErrors; }));
  families.push_back(PerGateway(gateways, "gateway_payloads_sent_total",
                                "Payloads the endpoint answered with a 2xx status.",
                                MetricType::Counter, [](const auto& g) { return g.sent; }));

  MetricFamily failures = Family("gateway_send_failures_total",
                                 "Payloads not delivered, by cause: transport error or the "
                                 "class of the reply's status.",
                                 MetricType::Counter);
  // One series per gateway and cause, zeros included, so a cause can be seen at 0 before its first
  // failure.
  for (const auto& g : gateways) {
    for (size_t i = 0; i < g.failures.size(); ++i) {
      auto labels = GatewayLabels(g);
      // The position in the failures array is the numeric value of the cause, the same mapping by
      // which GatewayFigures counts it.
      labels.insert(labels.begin(),
                    ClientMetric::Label{"cause", std::string(CauseLabel(static_cast<FailureCause>(i)))});
      failures.metric.push_back(CounterOf(std::move(labels), static_cast<double>(g.failures[i])));
    }
  }
  families.push_back(std::move(failures));

  MetricFamily duration = Family("gateway_send_duration_seconds",
                                 "Time of one send, reply or failure included.",
                                 MetricType::Histogram);
  for (const auto& g : gateways) {
    ClientMetric m;
    m.label = GatewayLabels(g);
    // The snapshot counts each send in one bucket, while a Prometheus bucket also includes all the
    // smaller ones, hence the running sum: counts of 3, 2, 0 and 1 are written as 3, 5, 5 and 6.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < g.durationBuckets.size(); ++i) {
      cumulative += g.durationBuckets[i];
      // The bucket after the last finite bound takes the slower sends and gets the infinite bound
      // that the format requires at the end.
      const double bound = i < kSendSecondsBuckets.size()
                               ? kSendSecondsBuckets[i]
                               : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back({cumulative, bound});
    }
    // The count is taken from the buckets rather than from a separate counter, so it equals the
    // last bucket even when sends were being recorded during the snapshot.
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = g.durationSumSeconds;
    duration.metric.push_back(std::move(m));
  }
  families.push_back(std::move(duration));

  families.push_back(PerGateway(gateways, "gateway_last_success_timestamp_seconds",
                                "Unix time of the last payload answered with 2xx; 0 if none.",
                                MetricType::Gauge, [](const auto& g) { return g.lastSuccessUnix; }));
  AddSpoolFamilies(gateways, families);

  // These figures belong to the process and not to a gateway, so they start without labels; the
  // replica label below is the one label they can get.
  auto processCounter = [&](std::string name, std::string help, uint64_t v, MetricType type) {
    MetricFamily f = Family(std::move(name), std::move(help), type);
    f.metric.push_back(type == MetricType::Gauge ? GaugeOf({}, static_cast<double>(v))
                                                 : CounterOf({}, static_cast<double>(v)));
    families.push_back(std::move(f));
  };
  processCounter("bus_messages_received_total", "Node data messages received from the bus.",
                 process.busReceived, MetricType::Counter);
  processCounter("bus_messages_undecodable_total", "Bus messages that could not be decoded.",
                 process.busUndecodable, MetricType::Counter);
  processCounter("gateway_builds_total", "Completed builds of the forwarding path.",
                 process.builds, MetricType::Counter);
  processCounter("gateway_build_failures_total", "Builds that failed and are retried.",
                 process.failedBuilds, MetricType::Counter);
  processCounter("gateway_reloads_total", "Reloads asked for.", process.reloads,
                 MetricType::Counter);
  processCounter("gateway_subscribed_nodes", "Distinct nodes subscribed on the bus.",
                 process.subscribedNodes, MetricType::Gauge);

  // This has to stay after the last push into families, because a family added later would lack
  // the label and collide with the same series of another replica.
  if (replica.replicas > 1) {
    const ClientMetric::Label label{"replica", std::to_string(replica.index)};
    for (auto& f : families) {
      for (auto& m : f.metric) m.label.push_back(label);
    }
  }
  return prometheus::TextSerializer().Serialize(families);
}

std::string StatusJson(const std::vector<GatewaySnapshot>& gateways, const ProcessSnapshot& process,
                       SystemClock::time_point now, const Replica& replica) {
  // JSON numbers are written from doubles here, which hold whole numbers exactly up to 2^53; a
  // larger count would be rounded.
  auto n = [](uint64_t v) { return Value(static_cast<double>(v)); };
  ValueList list;
  for (const auto& g : gateways) {
    ValueMap failures;
    // Causes without failures are listed with 0, so a reader of the JSON finds the same keys for
    // each gateway.
    for (size_t i = 0; i < g.failures.size(); ++i) {
      failures.emplace(std::string(CauseLabel(static_cast<FailureCause>(i))), n(g.failures[i]));
    }
    // Two parallel arrays, oldest slot first: entry k of both covers the slot at start + k * step.
    // With a start of 1000 and a step of 10, entry 3 begins at 1030. The sends here are the
    // successful ones, so the attempts of a slot are the sum of both arrays.
    ValueList sends, fails;
    for (const auto& p : g.spark) {
      sends.push_back(n(p.sends));
      fails.push_back(n(p.failures));
    }
    // An empty series has no first slot to read, so its start is given as 0.
    const double start = g.spark.empty() ? 0 : static_cast<double>(g.spark.front().slotStartUnix);
    ValueList notes;
    for (auto& note : SendingNotes(g)) notes.push_back(Value(std::move(note)));
    // The failed total is summed from the same array as the failures map, so the two agree within
    // one document.
    ValueMap gateway{
        {"id", Value(g.id)},
        {"name", Value(g.name)},
        {"mode", Value(g.mode)},
        {"url", Value(g.url)},
        {"nodes", n(g.nodes)},
        {"accepted", n(g.accepted)},
        {"dropped", n(g.dropped)},
        {"renderErrors", n(g.renderErrors)},
        {"sent", n(g.sent)},
        {"failed", n(g.FailureTotal())},
        {"failures", Value(std::move(failures))},
        {"lastSuccess", Value(g.lastSuccessUnix)},
        {"lastStatus", Value(g.lastStatus)},
        {"lastError", Value(g.lastError)},
        {"spark", ValueMap{{"start", Value(start)},
                           {"step", Value(static_cast<double>(kSparkSlot.count()))},
                           {"sends", Value(std::move(sends))},
                           {"failures", Value(std::move(fails))}}},
        {"concurrency", Value(static_cast<double>(g.concurrency))},
        {"keepAlive", Value(g.keepAlive)},
        {"meanSendSeconds", Value(g.recentMeanSendSeconds)},
        {"offeredPerSecond", Value(g.offeredPerSecond)},
        {"neededConcurrency", Value(static_cast<double>(NeededConcurrency(g)))},
        {"notes", Value(std::move(notes))},
    };
    // The key is left out rather than filled with zeros, so the page can tell a gateway without a
    // spool from one whose spool is empty.
    if (g.spool.on) {
      gateway.emplace(
          "spool", ValueMap{{"payloads", n(g.spool.payloads)},
                            {"bytes", n(g.spool.bytes)},
                            {"oldestAgeSeconds", Value(g.spool.oldestAgeSeconds)},
                            {"retries", n(g.spool.retries)},
                            {"deadLetters", n(g.spool.deadLetters)},
                            {"drops", n(g.spool.drops)},
                            {"unspooled", n(g.spool.unspooled)}});
    }
    list.push_back(Value(std::move(gateway)));
  }
  // Seconds since the epoch with their fraction, from the caller's clock reading. Passing the time
  // used for the gateway snapshots keeps it in line with their slots.
  const double time =
      std::chrono::duration<double>(now.time_since_epoch()).count();
  // The cluster entry is written for a single replica too, with index 0 and replicas 1 by default,
  // unlike the label in the Prometheus text.
  return json::Encode(ValueMap{
      {"time", Value(time)},
      {"process", ValueMap{{"busReceived", n(process.busReceived)},
                           {"busUndecodable", n(process.busUndecodable)},
                           {"builds", n(process.builds)},
                           {"failedBuilds", n(process.failedBuilds)},
                           {"reloads", n(process.reloads)},
                           {"subscribedNodes", n(process.subscribedNodes)}}},
      {"gateways", Value(std::move(list))},
      {"cluster", ValueMap{{"index", Value(static_cast<double>(replica.index))},
                           {"replicas", Value(static_cast<double>(replica.replicas))}}},
  });
}

}  // namespace service::metrics
