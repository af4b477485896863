/*
 * Turns JSON text into entity records using simdjson's on-demand API. A public Decode function
 * hands json::Decode a type label and a callback that fills the result through a Reader.
 * Reader::Object gives a callback the position of the matched key in a key array together with its
 * value, and the callback chooses the member from that position. Nested records and lists go
 * through the Read functions and the Strings, Records and Maps helpers, which fill the caller's
 * object in place. A false return means failure and is passed up unchanged. Key arrays and the
 * branches that use their positions have to change together.
 */
#include "service/model/entity/json.h"

#include "service/json/decode.h"

namespace service::model::entity {
namespace {

namespace od = simdjson::ondemand;
using json::JsonValue;
using json::Reader;

// The lambda receives s by reference, so String fills the element itself. The label is the Go
// spelling of the list type, not the C++ one.
bool Strings(Reader& r, JsonValue v, std::vector<std::string>& out) {
  return r.List(v, "[]string", out, [&](JsonValue item, std::string& s) { return r.String(item, s); });
}

// T is deduced from the vector, and read is called as read(reader, value, record). It may be a
// plain function such as ReadTag or the generic lambda built in DecodeSharedCache, in which case T
// is a shared_ptr. The label is not derived from T, so each caller has to pass the one that fits
// its vector.
template <class T, class F>
bool Records(Reader& r, JsonValue v, std::string_view type_name, std::vector<T>& out, F read) {
  return r.List(v, type_name, out, [&](JsonValue item, T& t) { return read(r, item, t); });
}

// No key array takes part here, so a new member in the JSON needs no code change. With Records, a
// member is read only once its key is listed and has a branch.
bool Maps(Reader& r, JsonValue v, MapList& out) {
  return r.List(v, "[]map[string]interface {}", out, [&](JsonValue item, SharedMap& m) { return r.Map(item, m); });
}

// An object of numbers; null empties it.
bool DoubleMap(Reader& r, JsonValue v, std::map<std::string, double>& out) {
  // type() judges by the first character and consumes nothing, so v can still be passed whole to
  // TypeError or opened as an object below.
  od::json_type type;
  // simdjson's success code is zero, so the body runs only when there is an error.
  if (auto e = v.type().get(type)) return r.SyntaxError(e);
  if (type == od::json_type::null) {
    bool is_null = false;
    // type() has seen only the leading n. is_null() looks at the whole literal, so a misspelled
    // one such as nulx comes back as an error instead of passing for null.
    if (auto e = v.is_null().get(is_null)) return r.SyntaxError(e);
    out.clear();
    return true;
  }
  if (type != od::json_type::object) return r.TypeError(v, "map[string]float64");
  od::object object;
  if (auto e = v.get_object().get(object)) return r.SyntaxError(e);
  // out is not cleared first: an object adds to what the map already holds, while null empties it.
  // A repeated key keeps its last value, so {"a":1,"b":2,"a":3} leaves a=3 and b=2. If a later
  // member fails, the earlier ones stay in out and the caller sees false.
  for (auto member : object) {
    od::field field;
    // Iteration yields a result for each member, not a bare field, so malformed JSON inside the
    // object surfaces here. The field is taken out of that result by move.
    if (auto e = std::move(member).get(field)) return r.SyntaxError(e);
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return r.SyntaxError(e);
    // Declared inside the loop so that each member starts from zero and no number can carry over
    // from the member before it.
    double d = 0;
    if (!r.Double(field.value(), d)) return false;
    // key is only a view into memory owned by the parser, so the map needs its own copy of the
    // text.
    out[std::string(key)] = d;
  }
  return true;
}

// Positions matter: "id" is 0, "logic" is 8 and "rules" is 13, which ReadTag reaches through its
// default branch. A key inserted in the middle shifts every later case. A key appended at 14 would
// also land in default and be read as rules until it gets a case of its own.
constexpr std::string_view kTagKeys[] = {"id",           "dataType",    "type",     "value",         "name",
                                         "policy",       "groupname",   "unit",     "logic",         "formulaLogic",
                                         "statsMethod",  "statsTag",    "statsInterval", "rules"};
bool ReadTag(Reader& r, JsonValue v, Tag& t) {
  return r.Object(v, "Tag", kTagKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.String(fv, t.ID);
      case 1: return r.String(fv, t.DataType);
      case 2: return r.String(fv, t.Type);
      // Any is used because this member is not tied to one JSON kind: a number, a text or an
      // object can all stand here.
      case 3: return r.Any(fv, t.Value);
      case 4: return r.String(fv, t.Name);
      case 5: return r.String(fv, t.Policy);
      case 6: return r.String(fv, t.Groupname);
      case 7: return r.String(fv, t.Unit);
      case 8: return r.Map(fv, t.Logic);
      case 9: return r.String(fv, t.FormulaLogic);
      case 10: return r.String(fv, t.StatsMethod);
      case 11: return r.String(fv, t.StatsTag);
      case 12: return r.String(fv, t.StatsInterval);
      default: return DoubleMap(r, fv, t.Rules);
    }
  });
}

constexpr std::string_view kExtraTagKeys[] = {"key", "value"};
bool ReadExtraTag(Reader& r, JsonValue v, ExtraTag& t) {
  // Both members are strings, so the conditional yields a reference to one of them and String
  // writes straight into it. This works only while the two have the same type.
  return r.Object(v, "ExtraTag", kExtraTagKeys,
                  [&](int f, JsonValue fv) { return r.String(fv, f == 0 ? t.Key : t.Value); });
}

constexpr std::string_view kComputedKeys[] = {"auto", "tags", "extraTags"};
bool ReadComputed(Reader& r, JsonValue v, Computed& c) {
  return r.Object(v, "Computed", kComputedKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.Bool(fv, c.Auto);
      case 1: return Records(r, fv, "[]Tag", c.Tags, ReadTag);
      default: return Records(r, fv, "[]ExtraTag", c.ExtraTags, ReadExtraTag);
    }
  });
}

// Shared by ReadCommand and ReadExtraTagForRule. Both treat any position other than 0 as the name,
// so a key added for one record would be written into the other's Name as well.
constexpr std::string_view kIdNameKeys[] = {"id", "name"};
bool ReadCommand(Reader& r, JsonValue v, Command& c) {
  return r.Object(v, "Command", kIdNameKeys, [&](int f, JsonValue fv) { return r.String(fv, f == 0 ? c.ID : c.Name); });
}
bool ReadExtraTagForRule(Reader& r, JsonValue v, ExtraTagForRule& c) {
  return r.Object(v, "ExtraTagForRule", kIdNameKeys,
                  [&](int f, JsonValue fv) { return r.String(fv, f == 0 ? c.ID : c.Name); });
}

constexpr std::string_view kNetworkKeys[] = {"timeout", "interval"};
constexpr std::string_view kSettingsKeys[] = {"network"};
bool ReadDeviceSettings(Reader& r, JsonValue v, DeviceSettings& s) {
  // The outer position is ignored because "network" is the only key; a second key would need a
  // test here. The inner object has no Read function of its own and is filled in place:
  // {"network":{"timeout":5,"interval":30}} sets Timeout to 5 and Interval to 30.
  return r.Object(v, "Settings", kSettingsKeys, [&](int, JsonValue fv) {
    return r.Object(fv, "Network", kNetworkKeys, [&](int f, JsonValue nv) {
      return r.Double(nv, f == 0 ? s.Network.Timeout : s.Network.Interval);
    });
  });
}

// Used for both models and nodes through ReadDevice, so a change to these keys affects both kinds
// of record.
constexpr std::string_view kDeviceKeys[] = {"driver", "tags", "commands", "settings"};
bool ReadDevice(Reader& r, JsonValue v, Device& d) {
  return r.Object(v, "Device", kDeviceKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.String(fv, d.Driver);
      case 1: return Records(r, fv, "[]Tag", d.Tags, ReadTag);
      case 2: return Records(r, fv, "[]Command", d.Commands, ReadCommand);
      default: return ReadDeviceSettings(r, fv, d.Settings);
    }
  });
}

// "extraTags" is position 10 and "once" is 13, the default branch in ReadRule. The array is
// wrapped by width, so count entries, not rows, when adding a case.
constexpr std::string_view kRuleKeys[] = {"id",        "level",   "type",   "description", "logic",
                                          "formulaLogic", "interval", "disable", "handle",   "alert",
                                          "extraTags", "delay",   "deadZone", "once"};
bool ReadRule(Reader& r, JsonValue v, Rule& x) {
  return r.Object(v, "Rule", kRuleKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.String(fv, x.ID);
      case 1: return r.String(fv, x.Level);
      case 2: return r.String(fv, x.Type);
      case 3: return r.String(fv, x.Description);
      case 4: return r.Map(fv, x.Logic);
      case 5: return r.String(fv, x.FormulaLogic);
      case 6: return r.Double(fv, x.Interval);
      case 7: return r.Bool(fv, x.Disable);
      case 8: return r.Bool(fv, x.Handle);
      case 9: return r.Bool(fv, x.Alert);
      // The same JSON key holds a different record here than in Computed: these elements carry id
      // and name, while those read by ReadExtraTag carry key and value.
      case 10: return Records(r, fv, "[]ExtraTagForRule", x.ExtraTags, ReadExtraTagForRule);
      case 11: return r.Double(fv, x.Delay);
      case 12: return r.Double(fv, x.DeadZone);
      default: return r.Bool(fv, x.Once);
    }
  });
}

constexpr std::string_view kWarningKeys[] = {"restrainWarning", "rules"};
bool ReadWarning(Reader& r, JsonValue v, Warning& w) {
  return r.Object(v, "Warning", kWarningKeys, [&](int f, JsonValue fv) {
    // The branches fill members of different types, so the conditional selects between two whole
    // calls, both returning bool, instead of between two targets.
    return f == 0 ? r.Bool(fv, w.RestrainWarning) : Records(r, fv, "[]Rule", w.Rules, ReadRule);
  });
}

constexpr std::string_view kRelationsKeys[] = {"child", "parent"};
bool ReadRelations(Reader& r, JsonValue v, Relations& x) {
  return r.Object(v, "Relations", kRelationsKeys,
                  [&](int f, JsonValue fv) { return Strings(r, fv, f == 0 ? x.Child : x.Parent); });
}

// A model keeps its child and parent lists inside "relations", whereas a node has "parent" and
// "child" at its top level. The two records therefore cannot share one key array.
constexpr std::string_view kModelKeys[] = {"id", "name", "computed", "device", "warning", "relations"};
bool ReadModel(Reader& r, JsonValue v, Model& m) {
  return r.Object(v, "Model", kModelKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.String(fv, m.ID);
      case 1: return r.String(fv, m.Name);
      case 2: return ReadComputed(r, fv, m.Computed);
      case 3: return ReadDevice(r, fv, m.Device);
      case 4: return ReadWarning(r, fv, m.Warning);
      default: return ReadRelations(r, fv, m.Relations);
    }
  });
}

constexpr std::string_view kCustomKeys[] = {"intervalTime", "YPMC"};
bool ReadCustom(Reader& r, JsonValue v, Custom& c) {
  // IntervalTime is read as an integer and YPMC as text, so position 0 has to stay "intervalTime".
  return r.Object(v, "Custom", kCustomKeys,
                  [&](int f, JsonValue fv) { return f == 0 ? r.Int64(fv, c.IntervalTime) : r.String(fv, c.YPMC); });
}

// Seventeen keys, positions 0 to 16. "warning" is 9 and "custom" is 16, which ReadNode takes in
// its default branch.
constexpr std::string_view kNodeKeys[] = {
    "id",      "uid",    "name",  "model",   "computed", "device",      "department",  "parent", "child",
    "warning", "offlined", "timeoutTime", "connectTime", "createTime", "status", "type", "custom"};
bool ReadNode(Reader& r, JsonValue v, Node& n) {
  return r.Object(v, "Node", kNodeKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.String(fv, n.ID);
      case 1: return r.String(fv, n.Uid);
      case 2: return r.String(fv, n.Name);
      // Here "model" is plain text, not a nested object, so ReadModel plays no part in reading a
      // node.
      case 3: return r.String(fv, n.Model);
      case 4: return ReadComputed(r, fv, n.Computed);
      case 5: return ReadDevice(r, fv, n.Device);
      case 6: return Strings(r, fv, n.Department);
      case 7: return Strings(r, fv, n.Parent);
      case 8: return Strings(r, fv, n.Child);
      case 9: return ReadWarning(r, fv, n.Warning);
      // The JSON key is "offlined" while the member is spelled Offined. The two are tied together
      // only by position 10.
      case 10: return r.Bool(fv, n.Offined);
      case 11: return r.String(fv, n.TimeoutTime);
      case 12: return r.String(fv, n.ConnectTime);
      case 13: return r.String(fv, n.CreateTime);
      case 14: return r.String(fv, n.Status);
      case 15: return r.String(fv, n.Type);
      default: return ReadCustom(r, fv, n.Custom);
    }
  });
}

constexpr std::string_view kEventKeys[] = {"id", "name", "owner", "settings", "type", "handlers", "invalid"};
bool ReadEvent(Reader& r, JsonValue v, Event& e) {
  return r.Object(v, "Event", kEventKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.String(fv, e.ID);
      case 1: return r.String(fv, e.Name);
      case 2: return r.String(fv, e.Owner);
      case 3: return r.Map(fv, e.Settings);
      case 4: return r.String(fv, e.Type);
      case 5:
        // Elements are kept as generic values, so one list may mix texts, numbers and objects.
        // ReadEventHandler is not involved.
        return r.List(fv, "[]interface {}", e.Handlers, [&](JsonValue item, Value& x) { return r.Any(item, x); });
      default: return r.Bool(fv, e.Invalid);
    }
  });
}

// "event" is read as text here, and "type" comes last, so it is the default branch.
constexpr std::string_view kEventHandlerKeys[] = {"id", "handlerName", "event", "settings", "type"};
bool ReadEventHandler(Reader& r, JsonValue v, EventHandler& h) {
  return r.Object(v, "EventHandler", kEventHandlerKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.String(fv, h.ID);
      case 1: return r.String(fv, h.HandlerName);
      case 2: return r.String(fv, h.Event);
      case 3: return r.Map(fv, h.Settings);
      default: return r.String(fv, h.Type);
    }
  });
}

constexpr std::string_view kUserKeys[] = {"id", "name", "department", "roles", "openid", "phone"};
bool ReadUser(Reader& r, JsonValue v, User& u) {
  return r.Object(v, "User", kUserKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.String(fv, u.ID);
      case 1: return r.String(fv, u.Name);
      // Department is a list of texts, as it is in ReadNode, so even a single entry has to be
      // written as an array, for example ["a"].
      case 2: return Strings(r, fv, u.Department);
      case 3: return Strings(r, fv, u.Roles);
      case 4: return r.String(fv, u.Openid);
      default: return r.String(fv, u.Phone);
    }
  });
}

constexpr std::string_view kRoleKeys[] = {"id", "name", "users", "permission", "description"};
bool ReadRole(Reader& r, JsonValue v, Role& x) {
  return r.Object(v, "Role", kRoleKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.String(fv, x.ID);
      case 1: return r.String(fv, x.Name);
      case 2: return Strings(r, fv, x.Users);
      // Permissions are taken as plain texts in list form; nothing here checks them against a
      // known set.
      case 3: return Strings(r, fv, x.Permission);
      default: return r.String(fv, x.Description);
    }
  });
}

constexpr std::string_view kWarningKindKeys[] = {"id", "name", "alert", "handle"};
bool ReadWarningKind(Reader& r, JsonValue v, WarningKind& k) {
  return r.Object(v, "WarningKind", kWarningKindKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.String(fv, k.ID);
      case 1: return r.String(fv, k.Name);
      case 2: return r.Bool(fv, k.Alert);
      default: return r.Bool(fv, k.Handle);
    }
  });
}

constexpr std::string_view kWarningSettingKeys[] = {"audio", "warningkind"};
bool ReadWarningSetting(Reader& r, JsonValue v, WarningSetting& w) {
  return r.Object(v, "WarningSetting", kWarningSettingKeys, [&](int f, JsonValue fv) {
    // Position 0 is the audio text; "warningkind" is a list whose elements ReadWarningKind fills
    // one at a time.
    return f == 0 ? r.String(fv, w.Audio) : Records(r, fv, "[]WarningKind", w.Warningkind, ReadWarningKind);
  });
}

constexpr std::string_view kEmailKeys[] = {"host", "port", "from", "to", "password"};
bool ReadEmail(Reader& r, JsonValue v, Email& e) {
  return r.Object(v, "Email", kEmailKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.String(fv, e.Host);
      // The port is read as an integer, so 25 is accepted while the text "25" is the wrong JSON
      // kind and fails the whole decode.
      case 1: return r.Int64(fv, e.Port);
      case 2: return r.String(fv, e.From);
      case 3: return Strings(r, fv, e.To);
      default: return r.String(fv, e.Password);
    }
  });
}

constexpr std::string_view kWechatKeys[] = {"appid", "secret"};
bool ReadWechat(Reader& r, JsonValue v, Wechat& w) {
  return r.Object(v, "Wechat", kWechatKeys, [&](int f, JsonValue fv) { return r.String(fv, f == 0 ? w.Appid : w.Secret); });
}

// "warning" here leads to ReadWarningSetting, not to the ReadWarning that models and nodes use,
// although the key is the same.
constexpr std::string_view kSettingKeys[] = {"id", "name", "warning", "email", "wechat", "propTag", "onlineCheck"};
bool ReadSetting(Reader& r, JsonValue v, Setting& s) {
  return r.Object(v, "Setting", kSettingKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.String(fv, s.ID);
      case 1: return r.String(fv, s.Name);
      case 2: return ReadWarningSetting(r, fv, s.Warning);
      case 3: return ReadEmail(r, fv, s.Email);
      case 4: return ReadWechat(r, fv, s.Wechat);
      case 5: return r.String(fv, s.PropTag);
      default: return r.Bool(fv, s.OnlineCheck);
    }
  });
}

constexpr std::string_view kSystemVariableKeys[] = {"id", "name", "uid", "value"};
bool ReadSystemVariable(Reader& r, JsonValue v, SystemVariable& s) {
  return r.Object(v, "SystemVariable", kSystemVariableKeys, [&](int f, JsonValue fv) {
    switch (f) {
      case 0: return r.String(fv, s.ID);
      case 1: return r.String(fv, s.Name);
      case 2: return r.String(fv, s.Uid);
      // The value is read with Any, so a variable may hold any JSON kind, as a tag's value may.
      default: return r.Any(fv, s.Value);
    }
  });
}

// T appears only in the return type, so callers must name it, while the type of read is deduced.
// The label and the callback go to json::Decode unchanged.
template <class T, class F>
Result<T> DecodeText(std::string_view text, std::string_view type_name, F read) {
  return json::Decode<T>(text, type_name, read);
}

// Shared by DecodeCache, DecodeSharedCache and DecodeCacheM. All three take position 0 as the
// models and anything else as the nodes, so reordering these two keys would swap the lists in each
// of them.
constexpr std::string_view kCacheKeys[] = {"model", "node"};
constexpr std::string_view kEventCacheKeys[] = {"event"};
constexpr std::string_view kEventHandlerCacheKeys[] = {"eventHandler"};
constexpr std::string_view kDeptCacheKeys[] = {"dept"};
constexpr std::string_view kUserCacheKeys[] = {"user", "userStruct"};
constexpr std::string_view kSettingCacheKeys[] = {"setting"};
constexpr std::string_view kRoleCacheKeys[] = {"roleMap", "role"};
constexpr std::string_view kSystemVariableCacheKeys[] = {"systemVariableMap", "systemVariable"};
constexpr std::string_view kOfflineCacheKeys[] = {"offlineStatus"};

}  // namespace

Result<Cache> DecodeCache(std::string_view text) {
  return DecodeText<Cache>(text, "Cache", [](Reader& r, JsonValue v, Cache& c) {
    return r.Object(v, "Cache", kCacheKeys, [&](int f, JsonValue fv) {
      return f == 0 ? Records(r, fv, "[]Model", c.Model, ReadModel) : Records(r, fv, "[]Node", c.Node, ReadNode);
    });
  });
}

Result<SharedCache> DecodeSharedCache(std::string_view text) {
  // Each record is made once behind its pointer: a large list then never
  // moves records as it grows.
  auto shared = [](auto read) {
    // read is captured by copy because the returned lambda outlives this call's parameter. p is a
    // shared_ptr reference, so its reference is stripped before element_type can name the record
    // to create.
    return [read](Reader& r, JsonValue v, auto& p) {
      // The record must exist before read runs, since read writes through *p. If read fails, p
      // still holds the partly filled record, and false is returned.
      p = std::make_shared<typename std::remove_reference_t<decltype(p)>::element_type>();
      return read(r, v, *p);
    };
  };
  // The label stays "Cache", the same as in DecodeCache, so both forms present themselves to the
  // decoder under one type name.
  return DecodeText<SharedCache>(text, "Cache", [&](Reader& r, JsonValue v, SharedCache& c) {
    return r.Object(v, "Cache", kCacheKeys, [&](int f, JsonValue fv) {
      return f == 0 ? Records(r, fv, "[]Model", c.Model, shared(ReadModel))
                    : Records(r, fv, "[]Node", c.Node, shared(ReadNode));
    });
  });
}

Result<CacheM> DecodeCacheM(std::string_view text) {
  return DecodeText<CacheM>(text, "CacheM", [](Reader& r, JsonValue v, CacheM& c) {
    // Both members have the same list type, so one Maps call serves either, with the conditional
    // picking the target by reference.
    return r.Object(v, "CacheM", kCacheKeys, [&](int f, JsonValue fv) { return Maps(r, fv, f == 0 ? c.Model : c.Node); });
  });
}

Result<EventCache> DecodeEventCache(std::string_view text) {
  return DecodeText<EventCache>(text, "EventCache", [](Reader& r, JsonValue v, EventCache& c) {
    // With a single key the position is always 0, so the parameter is left unnamed.
    return r.Object(v, "EventCache", kEventCacheKeys,
                    [&](int, JsonValue fv) { return Records(r, fv, "[]Event", c.Event, ReadEvent); });
  });
}

Result<EventHandlerCache> DecodeEventHandlerCache(std::string_view text) {
  return DecodeText<EventHandlerCache>(text, "EventHandlerCache", [](Reader& r, JsonValue v, EventHandlerCache& c) {
    return r.Object(v, "EventHandlerCache", kEventHandlerCacheKeys, [&](int, JsonValue fv) {
      return Records(r, fv, "[]EventHandler", c.EventHandler, ReadEventHandler);
    });
  });
}

Result<DeptCacheM> DecodeDeptCacheM(std::string_view text) {
  return DecodeText<DeptCacheM>(text, "DeptCacheM", [](Reader& r, JsonValue v, DeptCacheM& c) {
    return r.Object(v, "DeptCacheM", kDeptCacheKeys, [&](int, JsonValue fv) { return Maps(r, fv, c.Dept); });
  });
}

Result<UserCacheM> DecodeUserCacheM(std::string_view text) {
  return DecodeText<UserCacheM>(text, "UserCacheM", [](Reader& r, JsonValue v, UserCacheM& c) {
    return r.Object(v, "UserCacheM", kUserCacheKeys, [&](int f, JsonValue fv) {
      // "user" and "userStruct" are independent lists: one is stored as generic maps, the other as
      // User records. Neither is derived from the other, so the text has to carry both for both to
      // be filled.
      return f == 0 ? Maps(r, fv, c.User) : Records(r, fv, "[]User", c.UserStruct, ReadUser);
    });
  });
}

Result<SettingCache> DecodeSettingCache(std::string_view text) {
  return DecodeText<SettingCache>(text, "SettingCache", [](Reader& r, JsonValue v, SettingCache& c) {
    // "setting" holds one object, not a list, so ReadSetting is called directly without Records.
    return r.Object(v, "SettingCache", kSettingCacheKeys, [&](int, JsonValue fv) { return ReadSetting(r, fv, c.Setting); });
  });
}

Result<RoleCache> DecodeRoleCache(std::string_view text) {
  return DecodeText<RoleCache>(text, "RoleCache", [](Reader& r, JsonValue v, RoleCache& c) {
    return r.Object(v, "RoleCache", kRoleCacheKeys, [&](int f, JsonValue fv) {
      // Position 0 is "roleMap" and fills the generic maps; "role" fills the typed records.
      // Swapping the keys would send each list to the wrong reader.
      return f == 0 ? Maps(r, fv, c.RoleMap) : Records(r, fv, "[]Role", c.Role, ReadRole);
    });
  });
}

Result<SystemVariableCache> DecodeSystemVariableCache(std::string_view text) {
  return DecodeText<SystemVariableCache>(text, "SystemVariableCache", [](Reader& r, JsonValue v, SystemVariableCache& c) {
    return r.Object(v, "SystemVariableCache", kSystemVariableCacheKeys, [&](int f, JsonValue fv) {
      return f == 0 ? Maps(r, fv, c.SystemVariableMap)
                    : Records(r, fv, "[]SystemVariable", c.SystemVariable, ReadSystemVariable);
    });
  });
}

Result<OfflineStatusCache> DecodeOfflineStatusCache(std::string_view text) {
  return DecodeText<OfflineStatusCache>(text, "OfflineStatusCache", [](Reader& r, JsonValue v, OfflineStatusCache& c) {
    // The whole status object goes into one map, so its keys are data and are not matched against
    // any key array.
    return r.Object(v, "OfflineStatusCache", kOfflineCacheKeys, [&](int, JsonValue fv) { return r.Map(fv, c.OfflineStatus); });
  });
}

// ReadNode and ReadModel already have the callback's signature, so they are passed directly. The
// text must be the bare record, without the "node" or "model" key that wraps the lists in a cache.
Result<Node> DecodeNode(std::string_view text) { return DecodeText<Node>(text, "Node", ReadNode); }
Result<Model> DecodeModel(std::string_view text) { return DecodeText<Model>(text, "Model", ReadModel); }

}  // namespace service::model::entity
