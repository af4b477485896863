#pragma once
// The entity caches: in-process copies of the platform's models, nodes,
// events, event handlers, departments, users, roles, system setting, system
// variables and node offline states, loaded from the Redis snapshots at
// start-up (Init) and reloaded one kind at a time when the kind's key name
// arrives on the MQTT topic "config_cache_channel". Lookups answer from
// memory without a lock; the aggregations read the platform's MongoDB.
//
//   namespace logic = service::logic;
//   logic::Init();                                    // once, in start-up
//   auto node = logic::Nodes.FindLocalCacheUid("u1"); // Result<entity::Node>, a copy
//   if (!node) return node.error();                   // "未查询到相关数据"
//   auto tag = logic::Tags.FindLocalCache(model_id, node_id, uid, "t1");
//   auto list = logic::Events.FindLocalCacheByType("alarm");  // a view of the stored list
//
// While caching is off (mqtt.enable, redis.enable or cache.enable false) no
// store exists and every lookup reports "未查询到相关数据".
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/error.h"
#include "service/base/value.h"
#include "service/db/mongo/document.h"
#include "service/model/entity/entity.h"
#include "service/logic/entity_mongo.h"

namespace service::logic {

namespace entity = service::model::entity;
namespace mongo = service::db::mongo;

// The failure texts of the lookups.
inline constexpr std::string_view kNotFound = "未查询到相关数据";
inline constexpr std::string_view kWrongType = "结构不正确";
inline constexpr std::string_view kTagNotFound = "未查询到数据点";

// The refresh topic and the nine snapshot keys.
inline constexpr std::string_view kRefreshTopic = "config_cache_channel";
inline constexpr std::string_view kCacheKey = "config_cache";
inline constexpr std::string_view kEventKey = "config_event_cache";
inline constexpr std::string_view kEventHandlerKey = "config_event_handler_cache";
inline constexpr std::string_view kDeptKey = "config_dept_cache";
inline constexpr std::string_view kUserKey = "config_user_cache";
inline constexpr std::string_view kSettingKey = "config_setting_cache";
inline constexpr std::string_view kRoleKey = "config_role_cache";
inline constexpr std::string_view kSystemVariableKey = "config_system_variable_cache";
inline constexpr std::string_view kOfflineKey = "config_offline_cache";

// A stored list: shared and never changed once stored; callers only read it.
template <class T>
using ListView = std::shared_ptr<const std::vector<std::shared_ptr<const T>>>;
template <class T>
using List = std::vector<std::shared_ptr<const T>>;

// Creates the stores, loads the nine snapshots and subscribes the refresh
// handler, when mqtt.enable, redis.enable and cache.enable are all true;
// otherwise does nothing. Called once in start-up, after MQTT and Redis.
void Init();
// True once Init created the stores.
bool Enabled();

// The nine loaders. A missing key or an unreachable Redis is no error and
// changes nothing; a snapshot that does not decode changes nothing and is
// the error. Entries are only added or replaced.
Error cache();
Error cacheEvent();
Error cacheEventHandler();
Error cacheDept();
Error cacheUser();
Error cacheSetting();
Error cacheRole();
Error cacheSystemVariable();
Error cacheOfflineStatus();

// The refresh handler of "config_cache_channel": starts the load the payload
// names (exactly) on a worker and returns at once. Loads of one kind that are
// asked for while one is queued are merged; one asked for while one runs
// starts after it, so the last request is always followed by a full load.
void OnRefresh(const std::string& topic, const std::string& payload);

// Tests: waits for queued and running refresh loads, then drops the stores,
// as if Init had never run.
void ResetForTest();
// Tests: waits until no refresh load is queued or running.
void WaitRefreshIdle();

class ModelLogic {
 public:
  Result<entity::Model> FindLocalCache(std::string_view id) const;
  Result<SharedMap> FindLocalMapCache(std::string_view id) const;
  Result<entity::Tag> FindCacheTag(std::string_view model_id, std::string_view tag_id) const;
  Result<std::vector<ModelMongo>> FindByPipeline(const mongo::Array& pipeline) const;
  Result<std::vector<mongo::Document>> FindBsonMByPipeline(const mongo::Array& pipeline) const;
};

class NodeLogic {
 public:
  Result<entity::Node> FindLocalCache(std::string_view id) const;
  Result<entity::Node> FindLocalCacheUid(std::string_view uid) const;
  Result<ListView<entity::Node>> FindLocalCacheByModelID(std::string_view model_id) const;
  Result<SharedMap> FindLocalMapCache(std::string_view id) const;
  // Absent ids are left out.
  Result<std::map<std::string, entity::Node>> FindLocalCacheList(const std::vector<std::string>& ids) const;
  Result<entity::Tag> FindCacheTag(std::string_view node_id, std::string_view tag_id) const;
  Result<std::vector<NodeMongo>> FindByPipeline(const mongo::Array& pipeline) const;
  Result<std::vector<mongo::Document>> FindBsonMByPipeline(const mongo::Array& pipeline) const;
  // A lock offered to callers; no cache operation takes it.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class TagLogic {
 public:
  // The tag's definition for a node: memoised by uid and tag id; else the
  // model's tags, then the node's, then (when the model computes "auto") each
  // child node's and its model's. Fails with
  // "模型:%s 节点:%s uid:%s 中未找到tag:%s".
  Result<entity::Tag> FindLocalCache(std::string_view model_id, std::string_view node_id, std::string_view uid,
                                     std::string_view tag_id) const;
  // A lock offered to callers; no cache operation takes it.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class EventLogic {
 public:
  // key: model id, "|" and event type.
  Result<ListView<entity::Event>> FindLocalCache(std::string_view key) const;
  Result<ListView<entity::Event>> FindLocalCacheByType(std::string_view type) const;
  Result<entity::Event> FindLocalCacheByEventID(std::string_view id) const;
  Result<std::vector<EventMongo>> FindByPipeline(const mongo::Array& pipeline) const;
};

class EventHandlerLogic {
 public:
  Result<ListView<entity::EventHandler>> FindLocalCache(std::string_view event_id) const;
  Result<ListView<entity::EventHandler>> FindLocalCacheByHandlerType(std::string_view type) const;
  Result<std::vector<EventHandlerMongo>> FindByPipeline(const mongo::Array& pipeline) const;
};

class DeptLogic {
 public:
  // In input order; the first absent id fails the call.
  Result<std::vector<SharedMap>> FindLocalCacheList(const std::vector<std::string>& ids) const;
};

class UserLogic {
 public:
  Result<entity::User> FindLocalCache(std::string_view id) const;
  Result<SharedMap> FindLocalMapCache(std::string_view id) const;
  // By each user's own "id"; the first absent id fails the call.
  Result<std::map<std::string, SharedMap>> FindLocalMapCacheList(const std::vector<std::string>& ids) const;
  // The users of every given department (role) in order; absent ids are left out.
  Result<List<entity::User>> FindLocalDeptUserCacheList(const std::vector<std::string>& dept_ids) const;
  Result<List<entity::User>> FindLocalRoleUserCacheList(const std::vector<std::string>& role_ids) const;
  Result<std::vector<UserMongo>> FindByPipeline(const mongo::Array& pipeline) const;
  Result<std::vector<mongo::Document>> FindBsonMByPipeline(const mongo::Array& pipeline) const;
};

class RoleLogic {
 public:
  Result<entity::Role> FindLocalCache(std::string_view id) const;
  Result<SharedMap> FindLocalMapCache(std::string_view id) const;
  Result<std::vector<SharedMap>> FindLocalMapCacheList(const std::vector<std::string>& ids) const;
  Result<std::vector<RoleMongo>> FindByPipeline(const mongo::Array& pipeline) const;
  Result<std::vector<mongo::Document>> FindBsonMByPipeline(const mongo::Array& pipeline) const;
};

class SettingLogic {
 public:
  Result<entity::Setting> FindLocalCache() const;
  Result<std::string> FindLocalWarnTypeMapCache(std::string_view id) const;
  Result<std::vector<SettingMongo>> FindByPipeline(const mongo::Array& pipeline) const;
  Result<std::vector<mongo::Document>> FindBsonMByPipeline(const mongo::Array& pipeline) const;
};

class SystemVariableLogic {
 public:
  Result<entity::SystemVariable> FindLocalCache(std::string_view id) const;
  Result<SharedMap> FindLocalMapCache(std::string_view id) const;
  Result<std::vector<SharedMap>> FindLocalMapCacheList(const std::vector<std::string>& ids) const;
  // By the variable's uid; the value as stored, any kind.
  Result<Value> FindLocalNameValueMapCache(std::string_view uid) const;
  Result<std::vector<SystemVariableMongo>> FindByPipeline(const mongo::Array& pipeline) const;
  Result<std::vector<mongo::Document>> FindBsonMByPipeline(const mongo::Array& pipeline) const;
};

class OfflineStatusLogic {
 public:
  Result<Value> FindLocalCache(std::string_view node_id) const;
  // The first absent id fails the call.
  Result<std::map<std::string, Value>> FindLocalCacheList(const std::vector<std::string>& node_ids) const;
};

// The process-wide cache objects.
extern ModelLogic Models;
extern NodeLogic Nodes;
extern TagLogic Tags;
extern EventLogic Events;
extern EventHandlerLogic EventHandlers;
extern DeptLogic Depts;
extern UserLogic Users;
extern RoleLogic Roles;
extern SettingLogic Settings;
extern SystemVariableLogic SystemVariables;
extern OfflineStatusLogic OfflineStatuses;

}  // namespace service::logic
