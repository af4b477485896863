/*
 * Keeps a map from file name to open Spool, so that callers asking for the same gateway share one
 * object. Get fills the map for a single gateway, All scans the directory and opens the rest, and
 * Matching filters what All returns for listing, replaying and deleting dead letters. One
 * non-recursive mutex guards the map; the methods built on Matching do not take it themselves.
 * Entries leave the map in RemoveStale.
 */
#include "service/spool/directory.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>

#include "service/logger/logger.h"
#include "service/spool/file_name.h"

namespace service::spool {
namespace {

namespace fs = std::filesystem;

bool IsSpoolFile(const fs::directory_entry& e) {
  // The suffix test passes over "x.db-wal", "x.db-shm" and files set aside as "x.db.corrupt-...",
  // and the length test a bare ".db". An error while reading the file type counts as not a regular
  // file.
  const std::string name = e.path().filename().string();
  std::error_code ec;
  return e.is_regular_file(ec) && name.size() > kFileSuffix.size() && name.ends_with(kFileSuffix);
}

// The newest write to a spool file or its WAL, as unix milliseconds.
int64_t LastWriteMs(const fs::path& file) {
  using namespace std::chrono;
  // In WAL mode a commit goes to the "-wal" file first, so the main file's own time can lag
  // behind; the later of the two counts.
  int64_t newest = 0;
  for (const fs::path& p : {file, fs::path(file.string() + "-wal")}) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) continue;
    const auto sys = fs::file_time_type::clock::to_sys(t);
    newest = std::max<int64_t>(newest, duration_cast<milliseconds>(sys.time_since_epoch()).count());
  }
  return newest;
}

}  // namespace

Directory::Directory(Options options) : options_(std::move(options)) {}

Result<std::shared_ptr<Spool>> Directory::Get(std::string_view gatewayId, std::string_view gatewayName) {
  if (gatewayId.empty()) return Error("spool: empty gateway id");
  // Held across the open as well, so two threads asking for the same new gateway cannot both open
  // its file.
  std::lock_guard lock(mu_);
  const std::string name = FileName(gatewayId);
  if (auto it = open_.find(name); it != open_.end()) {
    // A long id is shortened to a hash in its file name, and a spool opened by All took its id
    // from the file, so a match by name still needs the ids compared.
    if (it->second->gatewayId() != gatewayId)
      return Error("spool " + it->second->path() + ": the file belongs to gateway " + it->second->gatewayId());
    // An empty name means the caller has none to record; the stored one stays.
    if (!gatewayName.empty())
      if (auto e = it->second->SetName(gatewayName)) return e;
    return it->second;
  }
  auto s = Spool::Open(options_, gatewayId, gatewayName);
  if (!s) return s;
  open_.emplace(name, *s);
  return s;
}

std::shared_ptr<Spool> Directory::Find(std::string_view gatewayId) {
  std::lock_guard lock(mu_);
  auto it = open_.find(FileName(gatewayId));
  if (it == open_.end() || it->second->gatewayId() != gatewayId) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<Spool>> Directory::All() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  // Errors land in ec instead of being thrown: a directory that is absent or unreadable ends the
  // loop, and the spools already open are still returned.
  for (fs::directory_iterator it(options_.dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsSpoolFile(*it)) continue;
    const std::string name = it->path().filename().string();
    if (open_.count(name)) continue;
    // Without an id and name from the caller, Setup takes them from what the file has stored.
    auto s = Spool::OpenFile(options_, it->path().string(), "", "");
    if (!s) {
      logger::Error(s.error().text());
      continue;
    }
    open_.emplace(name, *s);
  }
  std::vector<std::shared_ptr<Spool>> out;
  out.reserve(open_.size());
  for (const auto& [_, s] : open_) out.push_back(s);
  return out;
}

std::vector<std::shared_ptr<Spool>> Directory::Matching(std::string_view gateway) {
  // All locks and releases mu_, so the filter works on a private list; calling this with mu_ held
  // would deadlock.
  auto all = All();
  if (gateway.empty()) return all;
  std::erase_if(all, [&](const auto& s) { return s->gatewayId() != gateway && s->gatewayName() != gateway; });
  return all;
}

Result<std::pair<std::vector<DeadLetter>, size_t>> Directory::DeadLetters(std::string_view gateway, size_t limit,
                                                                          size_t offset, size_t maxBody) {
  const auto spools = Matching(gateway);
  size_t total = 0;
  for (const auto& s : spools) total += size_t(s->DeadLetterCount());
  // Merge (time, id) keys only, enough of each spool to reach the page, then
  // read the page's letters themselves.
  const size_t want = offset > SIZE_MAX - limit ? SIZE_MAX : offset + limit;
  // Equal times fall back to spool index, then id, which keeps the order definite. With offset 20
  // and limit 10, want is 30 and each spool gives up to 30 keys, since a single spool could supply
  // the whole page.
  std::vector<std::tuple<int64_t, size_t, int64_t>> keys;  // time, spool, id
  for (size_t i = 0; i < spools.size(); ++i) {
    auto k = spools[i]->DeadLetterKeys(want);
    if (!k) return k.error();
    for (const auto& [time, id] : *k) keys.emplace_back(time, i, id);
  }
  std::pair<std::vector<DeadLetter>, size_t> page{{}, total};
  if (offset >= keys.size()) return page;
  const size_t end = std::min(keys.size(), want);
  // Only the first end keys have to be in order; the others lie past the page.
  std::partial_sort(keys.begin(), keys.begin() + ptrdiff_t(end), keys.end());
  for (size_t i = offset; i < end; ++i) {
    const auto& [time, spool, id] = keys[i];
    auto d = spools[spool]->DeadLetterById(id, maxBody);
    if (!d) continue;  // replayed or deleted meanwhile
    page.first.push_back(std::move(*d));
  }
  return page;
}

Result<size_t> Directory::Replay(std::string_view gateway) {
  size_t moved = 0;
  // Each spool replays in its own transaction. The first error ends the loop, and spools done
  // before it stay replayed.
  for (const auto& s : Matching(gateway)) {
    auto n = s->Replay();
    if (!n) return n.error();
    moved += *n;
  }
  return moved;
}

Result<size_t> Directory::DeleteDeadLetters(std::string_view gateway) {
  size_t deleted = 0;
  for (const auto& s : Matching(gateway)) {
    auto n = s->DeleteDeadLetters();
    if (!n) return n.error();
    deleted += *n;
  }
  return deleted;
}

void Directory::RemoveStale(const std::vector<std::string>& liveIds) {
  std::set<std::string> live;
  // Compared as file names, because an id cannot be recovered from a shortened name.
  for (const auto& id : liveIds) live.insert(FileName(id));
  const int64_t now = options_.nowMs ? options_.nowMs()
                                     : std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
  // maxAge is in seconds and the clock in milliseconds: 3600 s puts the cutoff 3,600,000 ms before
  // now.
  const int64_t cutoff = now - int64_t(options_.maxAge.count()) * 1000;
  std::lock_guard lock(mu_);
  std::error_code ec;
  // Collected first and deleted after the scan, since it is unspecified whether a directory
  // iterator sees changes made while it runs.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(options_.dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsSpoolFile(*it) || live.count(it->path().filename().string())) continue;
    if (LastWriteMs(it->path()) < cutoff) stale.push_back(it->path());
  }
  for (const auto& p : stale) {
    const std::string name = p.filename().string();
    if (auto it = open_.find(name); it != open_.end()) {
      // Callers may still share this spool; once it is closed they get errors instead of writing
      // to a deleted file.
      it->second->Close();
      open_.erase(it);
    }
    std::error_code rm;
    // The side files go too, as a leftover WAL must not meet a new file of the same name.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix, rm);
    logger::Info("spool " + p.string() + ": removed, its gateway is gone and it was last written over " +
                 std::to_string(options_.maxAge.count()) + " s ago");
  }
}

}  // namespace service::spool
