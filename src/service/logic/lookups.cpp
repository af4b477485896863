// The local lookups: one hashed store access per key, a copy for a typed
// record, the stored list or map itself otherwise.
#include <optional>

#include "service/logic/logic.h"
#include "service/logic/stores.h"

namespace service::logic {

// Answers lookups against the in-process stores that Current() returns; the global objects defined
// here hold no cached data themselves. A method picks a store by member pointer and passes it with
// the key to a helper: Copy for typed records and untyped values, Shared for stored lists and map
// forms, MapList and UsersOf for several ids. Multi-id lookups read the stores one id at a time,
// so a refresh running meanwhile can leave old and new entries in one result. They also differ on
// absent ids: some fail the call, others skip the id.
ModelLogic Models;
NodeLogic Nodes;
TagLogic Tags;
EventLogic Events;
EventHandlerLogic EventHandlers;
DeptLogic Depts;
UserLogic Users;
RoleLogic Roles;
SettingLogic Settings;
SystemVariableLogic SystemVariables;
OfflineStatusLogic OfflineStatuses;

namespace {

using detail::Current;
using detail::Stores;

// Used both when no stores exist and when a key is absent, so callers can't tell the two cases
// apart.
Error NotFound() { return Error(std::string(kNotFound)); }

// A copy of the record under key, made straight into the result.
template <class T, class Member>
Result<T> Copy(Member member, std::string_view key) {
  // Null until the stores exist, so each helper tests it before applying the member pointer.
  const Stores* s = Current();
  if (!s) return NotFound();
  // Exactly one of the two callbacks supplies the result; std::in_place builds the copy inside the
  // Result, without a temporary T.
  return (s->*member).Visit(
      key, [](const T& v) { return Result<T>(std::in_place, v); }, [] { return Result<T>(NotFound()); });
}

// The stored value itself (a list or a map form).
template <class Member>
auto Shared(Member member, std::string_view key) -> Result<decltype((Current()->*member).Get(key))> {
  // The return type follows the store's Get, so one template serves list views and map forms.
  // Current() inside decltype is never evaluated.
  const Stores* s = Current();
  if (!s) return NotFound();
  auto v = (s->*member).Get(key);
  // An empty handle means the key is absent; turning it into an error spares callers a null check
  // on success.
  if (!v) return NotFound();
  return v;
}

// Map forms of the ids in input order; the first absent id fails.
Result<std::vector<SharedMap>> MapList(Store<ValueMap> Stores::*member, const std::vector<std::string>& ids) {
  // With stores present, empty ids give an empty success; without stores, even empty ids fail.
  const Stores* s = Current();
  if (!s) return NotFound();
  std::vector<SharedMap> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    SharedMap m = (s->*member).Get(id);
    // Maps gathered so far are discarded. On success out[i] belongs to ids[i], and a repeated id
    // yields its map twice.
    if (!m) return NotFound();
    out.push_back(std::move(m));
  }
  return out;
}

// A copy of the stored untyped value.
Result<Value> AnyValue(Store<Value> Stores::*member, std::string_view key) {
  return Copy<Value>(member, key);
}

// Users of every given id's list, in order; absent ids are left out.
Result<List<entity::User>> UsersOf(Store<List<entity::User>> Stores::*member, const std::vector<std::string>& ids) {
  const Stores* s = Current();
  List<entity::User> out;
  // Without stores this is a success with an empty list, unlike MapList, which reports an error.
  if (!s) return out;
  // Users aren't deduplicated: one listed under both "d1" and "d2" appears twice when both ids are
  // given.
  for (const std::string& id : ids) {
    (s->*member).Read(id, [&](const List<entity::User>& users) { out.insert(out.end(), users.begin(), users.end()); });
  }
  return out;
}

}  // namespace

// ---- ModelLogic

Result<entity::Model> ModelLogic::FindLocalCache(std::string_view id) const {
  return Copy<entity::Model>(&Stores::modelCache, id);
}

Result<SharedMap> ModelLogic::FindLocalMapCache(std::string_view id) const {
  return Shared(&Stores::modelNapCache, id);
}

// ---- NodeLogic

Result<entity::Node> NodeLogic::FindLocalCache(std::string_view id) const {
  return Copy<entity::Node>(&Stores::nodeCache, id);
}

Result<entity::Node> NodeLogic::FindLocalCacheUid(std::string_view uid) const {
  // Reads a store of its own keyed by uid, so a node id passed here isn't looked up as an id.
  return Copy<entity::Node>(&Stores::nodeUidMapCache, uid);
}

Result<ListView<entity::Node>> NodeLogic::FindLocalCacheByModelID(std::string_view model_id) const {
  return Shared(&Stores::nodeCacheWithModelID, model_id);
}

Result<SharedMap> NodeLogic::FindLocalMapCache(std::string_view id) const {
  return Shared(&Stores::nodeMapCache, id);
}

Result<std::map<std::string, entity::Node>> NodeLogic::FindLocalCacheList(const std::vector<std::string>& ids) const {
  std::map<std::string, entity::Node> out;
  const Stores* s = Current();
  if (!s) return out;
  for (const std::string& id : ids) {
    // The result is keyed by the node's own ID field, and a repeated id collapses into one entry.
    // Absent ids add nothing, so the map can be smaller than ids.
    s->nodeCache.Read(id, [&](const entity::Node& n) { out.insert_or_assign(n.ID, n); });
  }
  return out;
}

// ---- EventLogic

Result<ListView<entity::Event>> EventLogic::FindLocalCache(std::string_view key) const {
  return Shared(&Stores::eventCache, key);
}

Result<ListView<entity::Event>> EventLogic::FindLocalCacheByType(std::string_view type) const {
  // Shares eventCache with FindLocalCache: a bare type such as "alarm" and a combined key such as
  // "m1|alarm" are separate entries there.
  return Shared(&Stores::eventCache, type);
}

Result<entity::Event> EventLogic::FindLocalCacheByEventID(std::string_view id) const {
  return Copy<entity::Event>(&Stores::eventCacheWithEventID, id);
}

// ---- EventHandlerLogic

Result<ListView<entity::EventHandler>> EventHandlerLogic::FindLocalCache(std::string_view event_id) const {
  return Shared(&Stores::eventHandlerCache, event_id);
}

Result<ListView<entity::EventHandler>> EventHandlerLogic::FindLocalCacheByHandlerType(std::string_view type) const {
  // Event ids and handler types are keys of the same store, so both lookups would return the same
  // list for equal strings.
  return Shared(&Stores::eventHandlerCache, type);
}

// ---- DeptLogic

Result<std::vector<SharedMap>> DeptLogic::FindLocalCacheList(const std::vector<std::string>& ids) const {
  return MapList(&Stores::deptMapCache, ids);
}

// ---- UserLogic

Result<entity::User> UserLogic::FindLocalCache(std::string_view id) const {
  return Copy<entity::User>(&Stores::userCache, id);
}

Result<SharedMap> UserLogic::FindLocalMapCache(std::string_view id) const {
  return Shared(&Stores::userMapCache, id);
}

Result<std::map<std::string, SharedMap>> UserLogic::FindLocalMapCacheList(const std::vector<std::string>& ids) const {
  auto maps = MapList(&Stores::userMapCache, ids);
  if (!maps) return maps.error();
  std::map<std::string, SharedMap> out;
  for (SharedMap& m : *maps) {
    auto id = m->find("id");
    // A map without a string "id" is dropped silently, so success doesn't guarantee one entry per
    // requested id.
    if (id != m->end() && id->second.is_string()) out.insert_or_assign(id->second.as_string(), std::move(m));
  }
  return out;
}

Result<List<entity::User>> UserLogic::FindLocalDeptUserCacheList(const std::vector<std::string>& dept_ids) const {
  return UsersOf(&Stores::userDeptUserCache, dept_ids);
}

Result<List<entity::User>> UserLogic::FindLocalRoleUserCacheList(const std::vector<std::string>& role_ids) const {
  return UsersOf(&Stores::userRoleUserCache, role_ids);
}

// ---- RoleLogic

Result<entity::Role> RoleLogic::FindLocalCache(std::string_view id) const {
  return Copy<entity::Role>(&Stores::roleCache, id);
}

Result<SharedMap> RoleLogic::FindLocalMapCache(std::string_view id) const {
  return Shared(&Stores::roleMapCache, id);
}

Result<std::vector<SharedMap>> RoleLogic::FindLocalMapCacheList(const std::vector<std::string>& ids) const {
  return MapList(&Stores::roleMapCache, ids);
}

// ---- SettingLogic

Result<entity::Setting> SettingLogic::FindLocalCache() const {
  // The settings record sits under one fixed key, which the loader must use as well.
  return Copy<entity::Setting>(&Stores::settingCache, "setting");
}

Result<std::string> SettingLogic::FindLocalWarnTypeMapCache(std::string_view id) const {
  return Copy<std::string>(&Stores::warnTypeMap, id);
}

// ---- SystemVariableLogic

Result<entity::SystemVariable> SystemVariableLogic::FindLocalCache(std::string_view id) const {
  return Copy<entity::SystemVariable>(&Stores::systemVariableCache, id);
}

Result<SharedMap> SystemVariableLogic::FindLocalMapCache(std::string_view id) const {
  return Shared(&Stores::systemVariableMapCache, id);
}

Result<std::vector<SharedMap>> SystemVariableLogic::FindLocalMapCacheList(const std::vector<std::string>& ids) const {
  return MapList(&Stores::systemVariableMapCache, ids);
}

Result<Value> SystemVariableLogic::FindLocalNameValueMapCache(std::string_view uid) const {
  return AnyValue(&Stores::systemVariableNameValueMapCache, uid);
}

// ---- OfflineStatusLogic

Result<Value> OfflineStatusLogic::FindLocalCache(std::string_view node_id) const {
  return AnyValue(&Stores::offlineStatusCache, node_id);
}

Result<std::map<std::string, Value>> OfflineStatusLogic::FindLocalCacheList(
    const std::vector<std::string>& node_ids) const {
  const Stores* s = Current();
  if (!s) return NotFound();
  std::map<std::string, Value> out;
  for (const std::string& id : node_ids) {
    // Read returns false for an absent id, which fails the whole call, whereas the node version of
    // this lookup skips it. Entries are keyed by the requested id, so duplicates collapse.
    if (!s->offlineStatusCache.Read(id, [&](const Value& v) { out.insert_or_assign(id, v); })) return NotFound();
  }
  return out;
}

}  // namespace service::logic
