/*
 * Sends each command to one node and follows the redirections that come back. Do hashes the
 * command's first key to a slot, Route picks a node, Lease takes a connection from that node's
 * pool, and an error reply's text decides whether to return, change node or wait. The node list,
 * its address index and the closed flag are guarded by mu_. The slot table is atomic: Learn and
 * Forget change it under the shared lock, while Drop renumbers it under the exclusive one together
 * with the list.
 */
#include "service/db/redis/cluster.h"

#include <charconv>
#include <mutex>
#include <random>
#include <thread>

namespace service::db::redis {
namespace {

struct Redirect {
  enum Kind { None, Moved, Ask, Retry } kind = None;
  int slot = -1;
  std::string address;
};

// Text that is no redirection, or a malformed one, keeps the kind None, so Do returns it to the
// caller as an ordinary error.
Redirect ParseRedirect(const std::string& text) {
  Redirect r;
  auto starts = [&](std::string_view p) { return text.compare(0, p.size(), p) == 0; };
  if (starts("TRYAGAIN") || starts("CLUSTERDOWN")) {
    r.kind = Redirect::Retry;
    return r;
  }
  const bool moved = starts("MOVED ");
  if (!moved && !starts("ASK ")) return r;
  // "MOVED 3999 127.0.0.1:6381"
  auto first = text.find(' ');
  auto second = text.find(' ', first + 1);
  if (second == std::string::npos) return r;
  int slot = -1;
  auto [p, ec] = std::from_chars(text.data() + first + 1, text.data() + second, slot);
  // The number must fill the whole field and be a valid slot: "39x9" stops at the x, short of the
  // second space, and is refused.
  if (ec != std::errc() || p != text.data() + second || slot < 0 || slot >= kSlotCount) return r;
  r.kind = moved ? Redirect::Moved : Redirect::Ask;
  r.slot = slot;
  r.address = text.substr(second + 1);
  return r;
}

// One generator per thread, so Random can draw while other threads hold the shared lock too.
std::minstd_rand& Rng() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng;
}

}  // namespace

// The last colon separates the port, so an IPv6 host needs brackets: "[::1]:6379" gives "::1" and
// 6379, while "::1:6379" is refused. host and port are written only on success.
bool SplitHostPort(std::string_view address, std::string& host, int& port) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return false;
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  std::string_view p = address.substr(colon + 1);
  int value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (ec != std::errc() || end != p.data() + p.size() || value <= 0 || value > 65535) return false;
  host.assign(h);
  port = value;
  return true;
}

std::shared_ptr<Cluster> Cluster::New(const Options& options) { return std::make_shared<Cluster>(options); }

Cluster::Cluster(Options options)
    : options_(std::move(options)), moved_(std::make_unique<std::array<std::atomic<int>, kSlotCount>>()) {
  for (auto& s : *moved_) s.store(0, std::memory_order_relaxed);
  // Passing false marks the nodes as configured: max_nodes does not limit them and Drop leaves
  // them alone.
  for (const auto& a : options_.seeds) NodeFor(a, false);
  for (const auto& a : options_.slot0_nodes) {
    auto node = NodeFor(a, false);
    // The first slot 0 node may be a seed already, so its position is looked up: with seeds A and
    // B and slot 0 on B, it is 1.
    if (slot0_master_ < 0 && node) slot0_master_ = index_.at(node->address);
  }
}

Cluster::NodePtr Cluster::NodeFor(const std::string& address, bool learned) {
  {
    std::shared_lock lock(mu_);
    auto it = index_.find(address);
    if (it != index_.end()) return nodes_[it->second];
  }
  DialOptions dial;
  // An address that does not parse still becomes a node; dialling it fails
  // with a clear error.
  if (!SplitHostPort(address, dial.host, dial.port)) {
    dial.host = address;
    dial.port = 0;
  }
  dial.username = options_.username;
  dial.password = options_.password;
  dial.dial_timeout = options_.dial_timeout;
  dial.io_timeout = options_.io_timeout;
  std::unique_lock lock(mu_);
  // Looked up again because another thread may have added the address between the two locks; a
  // second entry would split the node's connections over two pools.
  auto it = index_.find(address);
  if (it != index_.end()) return nodes_[it->second];
  if (learned && nodes_.size() >= options_.max_nodes) return nullptr;
  auto node = std::make_shared<Node>();
  node->address = address;
  node->learned = learned;
  node->pool = std::make_unique<Pool>(dial, options_.pool_size_per_node, options_.io_timeout + std::chrono::seconds(1));
  // Close has already taken its copy of the list, so a node added later must start with its pool
  // closed.
  if (closed_) node->pool->Close();
  index_.emplace(address, static_cast<int>(nodes_.size()));
  nodes_.push_back(node);
  return node;
}

Cluster::NodePtr Cluster::NodeAt(int index) const {
  std::shared_lock lock(mu_);
  return index >= 0 && index < static_cast<int>(nodes_.size()) ? nodes_[index] : nullptr;
}

// Picks any known node, avoiding other_than when there is a choice. With 4 nodes and a first pick
// of 1 that must be avoided, the second draw adds 1 to 3 and lands on 2, 3 or 0. A lone node is
// returned even if it is other_than, so the caller has to compare.
Cluster::NodePtr Cluster::Random(const Node* other_than) const {
  std::shared_lock lock(mu_);
  const size_t n = nodes_.size();
  if (n == 0) return nullptr;
  size_t pick = Rng()() % n;
  // Uniform among the others (other_than may have left the known nodes).
  if (n > 1 && nodes_[pick].get() == other_than) pick = (pick + 1 + Rng()() % (n - 1)) % n;
  return nodes_[pick];
}

Cluster::NodePtr Cluster::Route(int slot) const {
  if (slot == 0 && slot0_master_ >= 0) return NodeAt(slot0_master_);
  if (slot > 0) {
    // A relaxed load is enough: if a drop shifts the indexes before NodeAt looks, the command may
    // go to another known node, and a MOVED reply corrects the route.
    int learned = (*moved_)[slot].load(std::memory_order_relaxed);
    // Null when a node was dropped since the load.
    if (learned > 0)
      if (NodePtr node = NodeAt(learned - 1)) return node;
  }
  return Random(nullptr);
}

void Cluster::Learn(int slot, const Node* node) {
  if (slot <= 0) return;  // slot 0 stays with the configured nodes
  // The shared lock keeps Drop from renumbering between the lookup and the store; threads learning
  // at once are fine because the entry is atomic.
  std::shared_lock lock(mu_);
  auto it = index_.find(node->address);
  if (it == index_.end() || nodes_[it->second].get() != node) return;  // dropped meanwhile
  (*moved_)[slot].store(it->second + 1, std::memory_order_relaxed);
}

void Cluster::Forget(int slot, const Node* node) {
  if (slot <= 0) return;
  std::shared_lock lock(mu_);
  auto it = index_.find(node->address);
  if (it == index_.end()) return;
  // Cleared only while the slot still points at this node, so a newer route stored by another
  // thread survives.
  int expected = it->second + 1;
  (*moved_)[slot].compare_exchange_strong(expected, 0, std::memory_order_relaxed);
}

void Cluster::Drop(const Node* node) {
  if (!node->learned) return;
  std::unique_lock lock(mu_);
  auto it = index_.find(node->address);
  if (it == index_.end() || nodes_[it->second].get() != node) return;
  const int gone = it->second;
  index_.erase(it);
  nodes_.erase(nodes_.begin() + gone);
  // Erasing moves the later nodes down by one, and both tables must follow before the lock is
  // released. With gone at 5, index 7 becomes 6; in the slot table, which counts from 1, 6 becomes
  // 0 and 8 becomes 7.
  for (auto& [address, index] : index_)
    if (index > gone) --index;
  // Learned routes: to the dropped node none, to the later ones one down.
  for (auto& route : *moved_) {
    const int v = route.load(std::memory_order_relaxed);
    if (v == gone + 1) route.store(0, std::memory_order_relaxed);
    if (v > gone + 1) route.store(v - 1, std::memory_order_relaxed);
  }
  // The pool closes with the last command still holding the node.
}

// A connection to node; when it cannot be dialled (nothing was sent), the
// other known nodes are tried in turn, a learned route is forgotten, and a
// node learned from a redirection leaves the known nodes.
Result<Pool::Lease> Cluster::Lease(NodePtr& node, int slot) {
  size_t tries = 0;
  for (;;) {
    auto lease = node->pool->Get();
    if (lease) return lease;
    Error err = lease.error();
    if (err.text() == "redis: client is closed") return err;
    // Counted before Drop can shorten the list, so the node that just failed is included in the
    // bound on tries.
    const size_t known = KnownNodes().size();
    Forget(slot, node.get());
    if (err.text() != "redis: connection pool timeout") Drop(node.get());
    if (++tries >= known) return err;
    NodePtr other = Random(node.get());
    if (!other || other == node) return err;
    // node is the caller's variable, so Do learns which node the lease really belongs to.
    node = std::move(other);
  }
}

Result<Reply> Cluster::Do(std::vector<std::string> args) {
  if (args.empty()) return Error("redis: empty command");
  auto key = FirstKeyIndex(args);
  // A command without a key gets -1, which Route sends to a random node and Learn and Forget
  // ignore.
  const int slot = key ? KeySlot(args[*key]) : -1;
  NodePtr node = Route(slot);
  if (!node) return Error("redis: cluster has no nodes");
  bool asking = false;
  Error last;
  // The first send is not a redirection, so max_redirects of 3 allows up to four sends.
  for (int attempt = 0; attempt <= options_.max_redirects; ++attempt) {
    // Holds the node, and so its pool, until the lease is back.
    NodePtr serving;
    auto lease = Lease(node, slot);
    // Copied after Lease, which may have changed node. Following a redirection replaces node while
    // the lease is still out, and this copy keeps the old pool alive until then.
    serving = node;
    if (!lease) return lease.error();
    auto reply = asking ? (*lease)->Asking(args) : (*lease)->Command(args);
    // Not sent again: the connection failed after the command may have reached the server, and a
    // repeat could run it twice.
    if (!reply) {
      Forget(slot, node.get());
      return reply.error();
    }
    if (!reply->is_error()) return reply;
    const Redirect r = ParseRedirect(reply->str());
    last = Error(reply->str());
    // The target of an ASK that will not be followed is not worth knowing.
    if (r.kind == Redirect::Ask && attempt == options_.max_redirects) return last;
    if (r.kind == Redirect::Moved || r.kind == Redirect::Ask) {
      NodePtr target = NodeFor(r.address, true);
      if (!target) {
        return Error("redis: " + std::to_string(options_.max_nodes) + " cluster nodes known already, not following " +
                     reply->str());
      }
      node = std::move(target);
    }
    switch (r.kind) {
      case Redirect::None: return last;
      case Redirect::Moved:
        Learn(r.slot, node.get());
        asking = false;
        break;
      // The slot still belongs to the node that answered, so nothing is learned; only the next
      // send is preceded by ASKING.
      case Redirect::Ask:
        asking = true;
        break;
      case Redirect::Retry:
        // The pause grows with each attempt: 20 ms after the first, 40 ms after the second.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
        asking = false;
        break;
    }
  }
  return last;
}

Error Cluster::Close() {
  std::vector<NodePtr> nodes;
  {
    // The flag and the copy are taken under one lock, so each node is either in the copy or
    // created closed. The pools are closed after the lock is released, so other threads are not
    // held up by it.
    std::unique_lock lock(mu_);
    closed_ = true;
    nodes = nodes_;
  }
  for (auto& n : nodes) n->pool->Close();
  return {};
}

std::vector<std::string> Cluster::KnownNodes() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(nodes_.size());
  for (const auto& n : nodes_) out.push_back(n->address);
  return out;
}

}  // namespace service::db::redis
