#pragma once
// Cluster: a Redis cluster client on hiredis with a fixed slot layout instead
// of the cluster's own: slot 0 is served by the configured nodes (the first is
// the master and gets the commands), every other slot by a known node picked
// at random. The client follows MOVED (and remembers the node that a MOVED
// named for that slot, so later commands go there first) and ASK (once, not
// remembered), retries TRYAGAIN and CLUSTERDOWN after a short pause, and adds
// every node a redirection names to the known nodes, up to a bound; a node
// learned that way that cannot be dialled leaves them again. Each node has
// its own connection pool. Safe from many threads.
//
//   Cluster::Options o;
//   o.seeds = {"10.0.0.1:6379"};
//   o.slot0_nodes = {"10.0.0.1:6379", "10.0.0.2:6379"};
//   o.password = "s3cr@t";
//   auto cluster = Cluster::New(o);
//   if (auto err = cluster->Ping()) fail(err);
//   auto v = cluster->Get("{user1}.name");
#include <array>
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/db/redis/commands.h"
#include "service/db/redis/pool.h"
#include "service/db/redis/slot.h"

namespace service::db::redis {

class Cluster final : public Commands {
 public:
  struct Options {
    // Addresses ("host:port", "[v6]:port") known from the start.
    std::vector<std::string> seeds;
    // The nodes of slot 0, master first; they are known nodes too.
    std::vector<std::string> slot0_nodes;
    std::string username;
    std::string password;
    size_t pool_size_per_node = 10;
    std::chrono::milliseconds dial_timeout{5000};
    std::chrono::milliseconds io_timeout{3000};
    // Redirections followed for one command before giving up.
    int max_redirects = 3;
    // Known nodes at most: a redirection to a further node fails. A real
    // cluster has far fewer; this bounds what a peer's redirections cost.
    size_t max_nodes = 1024;
  };

  static std::shared_ptr<Cluster> New(const Options& options);
  explicit Cluster(Options options);

  Result<Reply> Do(std::vector<std::string> args) override;
  Error Close() override;

  // The known node addresses, in the order they became known.
  std::vector<std::string> KnownNodes() const;

 private:
  struct Node {
    std::string address;
    std::unique_ptr<Pool> pool;
    // Named by a redirection rather than configured.
    bool learned = false;
  };
  using NodePtr = std::shared_ptr<Node>;

  // The node of address; an unknown one is added, or null when a learned
  // one would pass max_nodes.
  NodePtr NodeFor(const std::string& address, bool learned);
  NodePtr NodeAt(int index) const;
  NodePtr Random(const Node* other_than) const;
  NodePtr Route(int slot) const;
  void Learn(int slot, const Node* node);
  void Forget(int slot, const Node* node);
  // Takes a learned node out of the known nodes (configured ones stay).
  void Drop(const Node* node);
  Result<Pool::Lease> Lease(NodePtr& node, int slot);

  const Options options_;
  mutable std::shared_mutex mu_;
  // The configured nodes come first, so dropping a learned node never moves
  // them (slot0_master_ is read without the lock).
  std::vector<NodePtr> nodes_;
  std::unordered_map<std::string, int> index_;
  bool closed_ = false;
  int slot0_master_ = -1;
  // Per slot, 1 + the index of the node a MOVED named; 0 while unknown.
  std::unique_ptr<std::array<std::atomic<int>, kSlotCount>> moved_;
};

// "host:port" or "[v6]:port" split in two; false when it does not parse.
bool SplitHostPort(std::string_view address, std::string& host, int& port);

}  // namespace service::db::redis
