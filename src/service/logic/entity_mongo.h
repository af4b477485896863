#pragma once
// The database forms of the entity records, as the platform stores them in
// MongoDB: the record's own id is "_id" holding an object id, references to
// other entities hold object ids, and a few members are looser ("any") or
// extra. Decode* turns one result document of an aggregation into a record:
// members are matched by name, exactly or else without regard to case;
// members the record lacks are skipped, null leaves a member empty, and a
// stored value that does not fit its member fails the whole document.
//
//   auto node = logic::DecodeNodeMongo(doc);     // Result<NodeMongo>
//   if (!node) return node.error();
//   std::string hex = node->ID.Hex();
#include <cstdint>
#include <string>
#include <vector>

#include "service/base/error.h"
#include "service/db/mongo/document.h"
#include "service/model/entity/entity.h"

namespace service::logic {

namespace bson = service::db::mongo;
namespace entity = service::model::entity;

struct TagMongo {
  std::string ID, DataType, Type;
  bson::BsonValue Value;
  std::string Name, Policy, Groupname, Unit;
  bson::Document Logic;
  std::string FormulaLogic, StatsMethod, StatsTag, StatsInterval;
  bson::Document Mapping;
  bson::Document Rules;
};

struct ComputedMongo {
  bool Auto = false;
  std::vector<TagMongo> Tags;
  std::vector<entity::ExtraTag> ExtraTags;
};

struct DeviceMongo {
  std::string Driver;
  std::vector<TagMongo> Tags;
  std::vector<entity::Command> Commands;
  entity::DeviceSettings Settings;
};

struct RuleMongo {
  std::string ID, Level, Type, Description;
  bson::Document Logic;
  std::string FormulaLogic;
  bson::BsonValue Interval;
  bool Disable = false, Handle = false, Alert = false;
  std::vector<entity::ExtraTagForRule> ExtraTags;
  bson::BsonValue Delay;
  bson::BsonValue DeadZone;
  bool Once = false;
};

struct WarningMongo {
  bool RestrainWarning = false;
  std::vector<RuleMongo> Rules;
};

struct RelationsMongo {
  std::vector<bson::ObjectId> Child;
  std::vector<bson::ObjectId> Parent;
};

struct ModelMongo {
  bson::ObjectId ID;  // "_id"
  std::string Name;
  ComputedMongo Computed;
  DeviceMongo Device;
  WarningMongo Warning;
  RelationsMongo Relations;
};

struct CustomMongo {
  int64_t IntervalTime = 0;  // "intervalTime"
  std::string YPMC;          // "YPMC"
};

struct NodeMongo {
  bson::ObjectId ID;  // "_id"
  std::string Name;
  std::string Uid;
  bson::ObjectId Model;
  std::vector<bson::ObjectId> Parent;
  std::vector<bson::ObjectId> Department;
  DeviceMongo Device;
  CustomMongo Custom;
  std::vector<ModelMongo> Models;
  std::vector<bson::ObjectId> Child;
  bool HasChild = false;  // "hasChild"
  ComputedMongo Computed;
  WarningMongo Warning;
  bool Offined = false;  // "offlined"
  bson::BsonValue TimeoutTime, ConnectTime, CreateTime;
  std::string Status, Type;
};

struct EventMongo {
  bson::ObjectId ID;  // "_id"
  std::string Name, Owner;
  bson::Document Settings;
  std::string Type;
  std::vector<bson::BsonValue> Handlers;
  bool Invalid = false;
};

struct EventHandlerMongo {
  bson::ObjectId ID;  // "_id"
  std::string HandlerName;
  bson::ObjectId Event;
  bson::Document Settings;
  std::string Type;
};

struct UserMongo {
  bson::ObjectId ID;  // "_id"
  std::string Name;
  std::vector<bson::ObjectId> Department;
  std::vector<bson::ObjectId> Roles;
  std::string Openid, Phone;
};

struct RoleMongo {
  bson::ObjectId ID;  // "_id"
  std::string Name;
  std::vector<bson::ObjectId> Users;
  std::vector<std::string> Permission;
  std::string Description;
};

struct SettingMongo {
  bson::ObjectId ID;  // "_id"
  std::string Name;
  bson::Document Warning, Email, Wechat;
  std::string PropTag;
  bool OnlineCheck = false;
};

struct SystemVariableMongo {
  bson::ObjectId ID;  // "_id"
  std::string Name, Uid;
  bson::BsonValue Value;
};

Result<ModelMongo> DecodeModelMongo(const bson::Document& doc);
Result<NodeMongo> DecodeNodeMongo(const bson::Document& doc);
Result<EventMongo> DecodeEventMongo(const bson::Document& doc);
Result<EventHandlerMongo> DecodeEventHandlerMongo(const bson::Document& doc);
Result<UserMongo> DecodeUserMongo(const bson::Document& doc);
Result<RoleMongo> DecodeRoleMongo(const bson::Document& doc);
Result<SettingMongo> DecodeSettingMongo(const bson::Document& doc);
Result<SystemVariableMongo> DecodeSystemVariableMongo(const bson::Document& doc);

}  // namespace service::logic
