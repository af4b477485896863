#pragma once
// The platform's entity records kept by the entity caches (service/logic):
// models, nodes, their tags and rules, events, event handlers, users, roles,
// the system setting and system variables. Field order is the JSON member
// order; json.h decodes them from the snapshots the platform writes to Redis.
//
//   entity::Node node = ...;
//   for (const entity::Tag& t : node.Device.Tags) use(t.ID);
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/base/value.h"

namespace service::model::entity {

// A data point definition.
struct Tag {
  std::string ID;             // "id"
  std::string DataType;       // "dataType"
  std::string Type;           // "type"
  service::Value Value;       // "value"
  std::string Name;           // "name"
  std::string Policy;         // "policy"
  std::string Groupname;      // "groupname"
  std::string Unit;           // "unit"
  SharedMap Logic;            // "logic"
  std::string FormulaLogic;   // "formulaLogic"
  std::string StatsMethod;    // "statsMethod"
  std::string StatsTag;       // "statsTag"
  std::string StatsInterval;  // "statsInterval"
  std::map<std::string, double> Rules;  // "rules"
};

struct ExtraTag {
  std::string Key;    // "key"
  std::string Value;  // "value"
};

struct Computed {
  bool Auto = false;                // "auto"
  std::vector<Tag> Tags;            // "tags"
  std::vector<ExtraTag> ExtraTags;  // "extraTags"
};

struct Command {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

struct Network {
  double Timeout = 0;   // "timeout"
  double Interval = 0;  // "interval"
};

struct DeviceSettings {
  entity::Network Network;  // "network"
};

struct Device {
  std::string Driver;             // "driver"
  std::vector<Tag> Tags;          // "tags"
  std::vector<Command> Commands;  // "commands"
  DeviceSettings Settings;        // "settings"
};

struct ExtraTagForRule {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

struct Rule {
  std::string ID;            // "id"
  std::string Level;         // "level"
  std::string Type;          // "type"
  std::string Description;   // "description"
  SharedMap Logic;           // "logic"
  std::string FormulaLogic;  // "formulaLogic"
  double Interval = 0;       // "interval"
  bool Disable = false;      // "disable"
  bool Handle = false;       // "handle"
  bool Alert = false;        // "alert"
  std::vector<ExtraTagForRule> ExtraTags;  // "extraTags"
  double Delay = 0;          // "delay"
  double DeadZone = 0;       // "deadZone"
  bool Once = false;         // "once"
};

struct Warning {
  bool RestrainWarning = false;  // "restrainWarning"
  std::vector<Rule> Rules;       // "rules"
};

struct Relations {
  std::vector<std::string> Child;   // "child"
  std::vector<std::string> Parent;  // "parent"
};

// A device type.
struct Model {
  std::string ID;       // "id"
  std::string Name;     // "name"
  entity::Computed Computed;    // "computed"
  entity::Device Device;        // "device"
  entity::Warning Warning;      // "warning"
  entity::Relations Relations;  // "relations"
};

struct Custom {
  int64_t IntervalTime = 0;  // "intervalTime"
  std::string YPMC;          // "YPMC"
};

// A device instance.
struct Node {
  std::string ID;                       // "id"
  std::string Uid;                      // "uid"
  std::string Name;                     // "name"
  std::string Model;                    // "model": the id of its model
  entity::Computed Computed;                    // "computed"
  entity::Device Device;                        // "device"
  std::vector<std::string> Department;  // "department"
  std::vector<std::string> Parent;      // "parent"
  std::vector<std::string> Child;       // "child": ids of its child nodes
  entity::Warning Warning;                      // "warning"
  bool Offined = false;                 // "offlined"
  std::string TimeoutTime;              // "timeoutTime"
  std::string ConnectTime;              // "connectTime"
  std::string CreateTime;               // "createTime"
  std::string Status;                   // "status"
  std::string Type;                     // "type"
  entity::Custom Custom;                        // "custom"
};

struct Event {
  std::string ID;      // "id"
  std::string Name;    // "name"
  std::string Owner;   // "owner"
  SharedMap Settings;  // "settings"
  std::string Type;    // "type"
  std::vector<service::Value> Handlers;  // "handlers"
  bool Invalid = false;                  // "invalid"
};

struct EventHandler {
  std::string ID;           // "id"
  std::string HandlerName;  // "handlerName"
  std::string Event;        // "event": the id of its event
  SharedMap Settings;       // "settings"
  std::string Type;         // "type"
};

struct User {
  std::string ID;                       // "id"
  std::string Name;                     // "name"
  std::vector<std::string> Department;  // "department": department ids
  std::vector<std::string> Roles;       // "roles": role ids
  std::string Openid;                   // "openid"
  std::string Phone;                    // "phone"
};

struct Role {
  std::string ID;                       // "id"
  std::string Name;                     // "name"
  std::vector<std::string> Users;       // "users": user ids
  std::vector<std::string> Permission;  // "permission"
  std::string Description;              // "description"
};

struct WarningKind {
  std::string ID;      // "id"
  std::string Name;    // "name"
  bool Alert = false;  // "alert"
  bool Handle = false; // "handle"
};

struct WarningSetting {
  std::string Audio;                     // "audio"
  std::vector<WarningKind> Warningkind;  // "warningkind"
};

struct Email {
  std::string Host;             // "host"
  int64_t Port = 0;             // "port"
  std::string From;             // "from"
  std::vector<std::string> To;  // "to"
  std::string Password;         // "password"
};

struct Wechat {
  std::string Appid;   // "appid"
  std::string Secret;  // "secret"
};

// The system setting.
struct Setting {
  std::string ID;          // "id"
  std::string Name;        // "name"
  WarningSetting Warning;  // "warning"
  entity::Email Email;             // "email"
  entity::Wechat Wechat;           // "wechat"
  std::string PropTag;     // "propTag"
  bool OnlineCheck = false;  // "onlineCheck"
};

struct SystemVariable {
  std::string ID;         // "id"
  std::string Name;       // "name"
  std::string Uid;        // "uid"
  service::Value Value;   // "value"
};

// The Redis snapshots. The ...M forms hold entities as decoded JSON objects
// (map form); a null element of such a list is kept as a null pointer.
using MapList = std::vector<SharedMap>;

struct Cache {
  std::vector<entity::Model> Model;  // "model"
  std::vector<entity::Node> Node;    // "node"
};
// The same snapshot with each record behind its own shared pointer, as the
// caches keep them: decoded in place, never moved afterwards.
struct SharedCache {
  std::vector<std::shared_ptr<entity::Model>> Model;  // "model"
  std::vector<std::shared_ptr<entity::Node>> Node;    // "node"
};
struct CacheM {
  MapList Model;  // "model"
  MapList Node;   // "node"
};
struct EventCache {
  std::vector<entity::Event> Event;  // "event"
};
struct EventHandlerCache {
  std::vector<entity::EventHandler> EventHandler;  // "eventHandler"
};
struct DeptCacheM {
  MapList Dept;  // "dept"
};
struct UserCacheM {
  MapList User;                  // "user"
  std::vector<entity::User> UserStruct;  // "userStruct"
};
struct SettingCache {
  entity::Setting Setting;  // "setting"
};
struct RoleCache {
  MapList RoleMap;         // "roleMap"
  std::vector<entity::Role> Role;  // "role"
};
struct SystemVariableCache {
  MapList SystemVariableMap;                   // "systemVariableMap"
  std::vector<entity::SystemVariable> SystemVariable;  // "systemVariable"
};
struct OfflineStatusCache {
  SharedMap OfflineStatus;  // "offlineStatus": node id -> status
};

}  // namespace service::model::entity
