// The nine loaders: each reads its kind's snapshot from Redis, decodes all of
// it, then writes its stores. Lists are built whole before they are stored;
// nothing is ever removed, only added or replaced.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/config/config.h"
#include "service/config/defaults.h"
#include "service/db/redis/redis.h"
#include "service/json/decode.h"
#include "service/logic/logic.h"
#include "service/logic/stores.h"
#include "service/model/entity/json.h"

namespace service::logic {
namespace {

using detail::Current;
using detail::Stores;

// The snapshot under key; none when it cannot be read (Redis off or
// unreachable, or the key missing), which the loaders treat as success.
std::optional<std::string> ReadSnapshot(std::string_view key) {
  auto db = db::redis::Handle();
  if (!db) return std::nullopt;
  auto text = db->Get(key);
  if (!text) return std::nullopt;
  // The move hands the text over without copying it, which matters for a large snapshot; returning
  // *text would copy.
  return std::move(*text);
}

// A snapshot longer than cache.maxSnapshotBytes is refused like one that does
// not decode: decoding costs a multiple of the text in memory.
Error OverLimit(const std::string& text) {
  // Zero or a negative setting means the default limit, not "no limit". After that the limit is
  // positive, so the cast to unsigned keeps its value. A text of exactly the limit still passes.
  int64_t limit = config::GetInt("cache.maxSnapshotBytes");
  if (limit <= 0) limit = config::kDefaultMaxSnapshotBytes;
  if (static_cast<uint64_t>(text.size()) <= static_cast<uint64_t>(limit)) return {};
  return Error("snapshot of " + std::to_string(text.size()) + " bytes is over cache.maxSnapshotBytes (" +
               std::to_string(limit) + ")");
}

template <class T>
using Entries = std::vector<std::pair<std::string, std::shared_ptr<const T>>>;

// Map forms under the text of their "id" member. An object without one, or
// whose "id" is not a text, could never be looked up and is not stored.
void PutMaps(Store<ValueMap>& store, entity::MapList& maps) {
  // Uses up the caller's list: the pointers are moved out of it, so maps must not be read
  // afterwards.
  Entries<ValueMap> entries;
  entries.reserve(maps.size());
  for (SharedMap& m : maps) {
    if (!m) continue;
    auto id = m->find("id");
    if (id == m->end() || !id->second.is_string()) continue;
    // id points into the map itself, not into the pointer, so it stays valid while m is moved.
    entries.emplace_back(id->second.as_string(), std::move(m));
  }
  store.PutAll(std::move(entries));
}

// Lists in the order their keys first appeared, each stored whole.
template <class T>
class ListBuilder {
 public:
  // The size passed to try_emplace is the slot a new key is about to get. For keys A, B, A the
  // slots are 0, 1 and again 0, so A's list holds two items.
  void Append(const std::string& key, const std::shared_ptr<const T>& item) {
    auto [it, added] = index_.try_emplace(key, lists_.size());
    if (added) lists_.emplace_back(key, List<T>{});
    lists_[it->second].second.push_back(item);
  }
  // Moves the lists out but leaves index_ as it was, so the builder is finished after this call.
  void StoreInto(Store<List<T>>& store) {
    Entries<List<T>> entries;
    entries.reserve(lists_.size());
    for (auto& [key, list] : lists_) entries.emplace_back(key, std::make_shared<const List<T>>(std::move(list)));
    store.PutAll(std::move(entries));
  }

 private:
  // Holds positions rather than pointers, because lists_ may reallocate as it grows.
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::pair<std::string, List<T>>> lists_;
};

}  // namespace

// Loads models and nodes, in typed and map form. Both decodes must succeed before the first store
// is written, so a bad snapshot leaves the old contents in place. The memoised tags are cleared
// last: cleared earlier, they could be filled again from models or nodes about to be replaced.
Error cache() {
  Stores* s = Current();
  if (!s) return {};
  auto text = ReadSnapshot(kCacheKey);
  if (!text) return {};
  if (auto err = OverLimit(*text)) return err.Wrap("解析结构错误:");
  // Placeholders, declared outside the block because the results are needed after the workspace is
  // released. Each is assigned before it is read.
  Result<entity::SharedCache> typed = Error();
  Result<entity::CacheM> maps = Error();
  {
    // Both forms come from one text: the second pass reuses the first's buffers.
    json::KeepWorkspace keep;
    typed = entity::DecodeSharedCache(*text);
    if (!typed) return typed.error().Wrap("解析结构错误:");
    maps = entity::DecodeCacheM(*text);
    if (!maps) return maps.error().Wrap("解析Map错误:");
  }
  // Frees the text before the entries are built, to keep peak memory down. The decoded forms
  // therefore must not refer to it.
  text.reset();

  Entries<entity::Model> models;
  models.reserve(typed->Model.size());
  for (std::shared_ptr<entity::Model>& m : typed->Model) {
    std::string id = m->ID;
    models.emplace_back(std::move(id), std::move(m));
  }
  typed->Model.clear();
  s->modelCache.PutAll(std::move(models));
  PutMaps(s->modelNapCache, maps->Model);

  Entries<entity::Node> by_id, by_uid;
  by_id.reserve(typed->Node.size());
  by_uid.reserve(typed->Node.size());
  ListBuilder<entity::Node> by_model;
  for (std::shared_ptr<entity::Node>& n : typed->Node) {
    std::shared_ptr<const entity::Node> node = std::move(n);
    // One node object is shared by up to three stores. A node without a model is left out of the
    // per-model lists but is still stored by id and uid.
    if (!node->Model.empty()) by_model.Append(node->Model, node);
    by_id.emplace_back(node->ID, node);
    by_uid.emplace_back(node->Uid, std::move(node));
  }
  typed->Node.clear();
  s->nodeCache.PutAll(std::move(by_id));
  s->nodeUidMapCache.PutAll(std::move(by_uid));
  by_model.StoreInto(s->nodeCacheWithModelID);
  PutMaps(s->nodeMapCache, maps->Node);

  // Tags memoised from the old models and nodes must not outlive them.
  s->tagCache.Clear();
  return {};
}

// Fills the lookup by event id and the shared list store, both from the same event objects, after
// the whole snapshot has decoded.
Error cacheEvent() {
  Stores* s = Current();
  if (!s) return {};
  auto text = ReadSnapshot(kEventKey);
  if (!text) return {};
  if (auto err = OverLimit(*text)) return err.Wrap("解析错误:");
  auto snapshot = entity::DecodeEventCache(*text);
  if (!snapshot) return snapshot.error().Wrap("解析错误:");

  Entries<entity::Event> by_id;
  ListBuilder<entity::Event> lists;  // "model|type" and "type" share the store
  for (entity::Event& e : snapshot->Event) {
    auto event = std::make_shared<const entity::Event>(std::move(e));
    // An event of type "alarm" whose settings name model "m1" goes into the lists "m1|alarm" and
    // "alarm". Without a usable model it goes only into "alarm", and without a type it is stored
    // by id alone.
    if (!event->Type.empty()) {
      if (event->Settings) {
        auto model = event->Settings->find("model");
        if (model != event->Settings->end() && model->second.is_string() && !model->second.as_string().empty())
          lists.Append(model->second.as_string() + "|" + event->Type, event);
      }
      lists.Append(event->Type, event);
    }
    by_id.emplace_back(event->ID, std::move(event));
  }
  s->eventCacheWithEventID.PutAll(std::move(by_id));
  lists.StoreInto(s->eventCache);
  return {};
}

Error cacheEventHandler() {
  Stores* s = Current();
  if (!s) return {};
  auto text = ReadSnapshot(kEventHandlerKey);
  if (!text) return {};
  if (auto err = OverLimit(*text)) return err.Wrap("解析错误:");
  auto snapshot = entity::DecodeEventHandlerCache(*text);
  if (!snapshot) return snapshot.error().Wrap("解析错误:");

  ListBuilder<entity::EventHandler> lists;  // event ids and handler types share the store
  for (entity::EventHandler& h : snapshot->EventHandler) {
    auto handler = std::make_shared<const entity::EventHandler>(std::move(h));
    // A handler with both an event and a type goes into two lists; one with neither is not stored,
    // as there is no store by handler id here.
    if (!handler->Event.empty()) lists.Append(handler->Event, handler);
    if (!handler->Type.empty()) lists.Append(handler->Type, handler);
  }
  lists.StoreInto(s->eventHandlerCache);
  return {};
}

// Departments are kept in map form only, so there is no typed record or list to build.
Error cacheDept() {
  Stores* s = Current();
  if (!s) return {};
  auto text = ReadSnapshot(kDeptKey);
  if (!text) return {};
  if (auto err = OverLimit(*text)) return err.Wrap("解析错误:");
  auto snapshot = entity::DecodeDeptCacheM(*text);
  if (!snapshot) return snapshot.error().Wrap("解析错误:");
  PutMaps(s->deptMapCache, snapshot->Dept);
  return {};
}

// The snapshot carries users twice, as maps and as typed records. The maps go to their own store;
// the records are shared between the store by id and the department and role lists.
Error cacheUser() {
  Stores* s = Current();
  if (!s) return {};
  auto text = ReadSnapshot(kUserKey);
  if (!text) return {};
  if (auto err = OverLimit(*text)) return err.Wrap("解析Map错误:");
  auto snapshot = entity::DecodeUserCacheM(*text);
  if (!snapshot) return snapshot.error().Wrap("解析Map错误:");

  PutMaps(s->userMapCache, snapshot->User);
  Entries<entity::User> by_id;
  ListBuilder<entity::User> by_dept, by_role;
  for (entity::User& u : snapshot->UserStruct) {
    auto user = std::make_shared<const entity::User>(std::move(u));
    // An id listed twice lists the user twice.
    for (const std::string& d : user->Department)
      if (!d.empty()) by_dept.Append(d, user);
    // A user in departments "d1" and "d2" with role "r1" is one object in three lists. Empty ids
    // are skipped so that no list is stored under an empty key.
    for (const std::string& r : user->Roles)
      if (!r.empty()) by_role.Append(r, user);
    by_id.emplace_back(user->ID, std::move(user));
  }
  s->userCache.PutAll(std::move(by_id));
  by_dept.StoreInto(s->userDeptUserCache);
  by_role.StoreInto(s->userRoleUserCache);
  return {};
}

Error cacheSetting() {
  Stores* s = Current();
  if (!s) return {};
  auto text = ReadSnapshot(kSettingKey);
  if (!text) return {};
  if (auto err = OverLimit(*text)) return err.Wrap("解析错误:");
  auto snapshot = entity::DecodeSettingCache(*text);
  if (!snapshot) return snapshot.error().Wrap("解析错误:");

  // The kinds must be collected before the setting is moved into its store below, since they are
  // read from it.
  Entries<std::string> kinds;
  for (const entity::WarningKind& k : snapshot->Setting.Warning.Warningkind)
    if (!k.ID.empty()) kinds.emplace_back(k.ID, std::make_shared<const std::string>(k.Name));
  // There is one setting record, so it is kept under a fixed key that readers have to use as well.
  s->settingCache.Put("setting", std::make_shared<const entity::Setting>(std::move(snapshot->Setting)));
  s->warnTypeMap.PutAll(std::move(kinds));
  return {};
}

Error cacheRole() {
  Stores* s = Current();
  if (!s) return {};
  auto text = ReadSnapshot(kRoleKey);
  if (!text) return {};
  if (auto err = OverLimit(*text)) return err.Wrap("解析Map错误:");
  auto snapshot = entity::DecodeRoleCache(*text);
  if (!snapshot) return snapshot.error().Wrap("解析Map错误:");

  PutMaps(s->roleMapCache, snapshot->RoleMap);
  Entries<entity::Role> by_id;
  for (entity::Role& r : snapshot->Role) {
    // Copied first because the make_shared call moves r while the arguments are evaluated; a
    // reference to r.ID would then see a moved-from string.
    std::string id = r.ID;
    by_id.emplace_back(std::move(id), std::make_shared<const entity::Role>(std::move(r)));
  }
  s->roleCache.PutAll(std::move(by_id));
  return {};
}

Error cacheSystemVariable() {
  Stores* s = Current();
  if (!s) return {};
  auto text = ReadSnapshot(kSystemVariableKey);
  if (!text) return {};
  if (auto err = OverLimit(*text)) return err.Wrap("解析Map错误:");
  auto snapshot = entity::DecodeSystemVariableCache(*text);
  if (!snapshot) return snapshot.error().Wrap("解析Map错误:");

  PutMaps(s->systemVariableMapCache, snapshot->SystemVariableMap);
  Entries<entity::SystemVariable> by_id;
  Entries<Value> by_uid;
  for (entity::SystemVariable& v : snapshot->SystemVariable) {
    // The value alone is stored under the uid as its own copy. This must come before v is moved
    // into its record two statements below.
    by_uid.emplace_back(v.Uid, std::make_shared<const Value>(v.Value));
    std::string id = v.ID;
    by_id.emplace_back(std::move(id), std::make_shared<const entity::SystemVariable>(std::move(v)));
  }
  s->systemVariableCache.PutAll(std::move(by_id));
  s->systemVariableNameValueMapCache.PutAll(std::move(by_uid));
  return {};
}

Error cacheOfflineStatus() {
  Stores* s = Current();
  if (!s) return {};
  auto text = ReadSnapshot(kOfflineKey);
  if (!text) return {};
  if (auto err = OverLimit(*text)) return err.Wrap("解析错误:");
  auto snapshot = entity::DecodeOfflineStatusCache(*text);
  if (!snapshot) return snapshot.error().Wrap("解析错误:");

  Entries<Value> states;
  // A snapshot without the member is not an error: the list stays empty and earlier states remain.
  if (snapshot->OfflineStatus)
    for (const auto& [node_id, state] : *snapshot->OfflineStatus)
      states.emplace_back(node_id, std::make_shared<const Value>(state));
  s->offlineStatusCache.PutAll(std::move(states));
  return {};
}

}  // namespace service::logic
