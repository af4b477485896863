#pragma once
// The stores of every cache object (internal to the package). They exist
// once Init made them: Current() is null before that and while caching is off.
#include "service/base/value.h"
#include "service/logic/logic.h"
#include "service/logic/store.h"

namespace service::logic::detail {

struct Stores {
  // ModelLogic
  Store<entity::Model> modelCache;
  Store<ValueMap> modelNapCache;
  // NodeLogic
  Store<entity::Node> nodeCache;
  Store<entity::Node> nodeUidMapCache;
  Store<List<entity::Node>> nodeCacheWithModelID;
  Store<ValueMap> nodeMapCache;
  // TagLogic: the memo, keyed "uid|tagId"
  Store<entity::Tag> tagCache;
  // EventLogic
  Store<entity::Event> eventCacheWithEventID;
  Store<List<entity::Event>> eventCache;  // "model|type" and "type"
  // EventHandlerLogic
  Store<List<entity::EventHandler>> eventHandlerCache;  // event id and handler type
  // DeptLogic
  Store<ValueMap> deptMapCache;
  // UserLogic
  Store<ValueMap> userMapCache;
  Store<entity::User> userCache;
  Store<List<entity::User>> userDeptUserCache;
  Store<List<entity::User>> userRoleUserCache;
  // SettingLogic
  Store<entity::Setting> settingCache;
  Store<std::string> warnTypeMap;
  // RoleLogic
  Store<ValueMap> roleMapCache;
  Store<entity::Role> roleCache;
  // SystemVariableLogic
  Store<ValueMap> systemVariableMapCache;
  Store<entity::SystemVariable> systemVariableCache;
  Store<Value> systemVariableNameValueMapCache;
  // OfflineStatusLogic
  Store<Value> offlineStatusCache;
};

// The stores, or null while caching is off.
Stores* Current();

}  // namespace service::logic::detail
