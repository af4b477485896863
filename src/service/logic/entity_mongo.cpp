/*
 * Turns BSON documents into typed records by walking each document once and sending every known
 * key to the record member it belongs to. A table of key names and a switch on the position in
 * that table describe each record; the Read functions nest, so a node reads its device, which
 * reads its tags, with one Decoder passed down through all of them. Each read returns false on the
 * first value that does not fit, and the callers on the way out add their key to the error path.
 * DecodeDocument starts a fresh Decoder and record per document and returns either the full record
 * or that error.
 */
#include "service/logic/entity_mongo.h"

#include <cctype>
#include <cmath>
#include <span>
#include <string_view>

namespace service::logic {
namespace {

using bson::BsonValue;
using bson::Document;
using bson::ObjectId;
using Type = BsonValue::Type;

// Type names for the mismatch messages. The switch has no default, so a compiler can warn when an
// enumerator is added without a name; the return after it covers a value outside the enumeration.
std::string_view TypeName(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "boolean";
    case Type::Int32: return "32-bit integer";
    case Type::Int64: return "64-bit integer";
    case Type::Double: return "double";
    case Type::String: return "string";
    case Type::ObjectId: return "objectID";
    case Type::DateTime: return "UTC datetime";
    case Type::Timestamp: return "timestamp";
    case Type::Binary: return "binary";
    case Type::Decimal128: return "128-bit decimal";
    case Type::Regex: return "regex";
    case Type::Document: return "embedded document";
    case Type::Array: return "array";
  }
  return "value";
}

// Decodes values into record members; the first failure is kept with the
// path of keys that led to it.
class Decoder {
 public:
  // Null succeeds and leaves out as it was, as in the other scalar reads. The records start out
  // value-initialised, so a null member normally ends up empty, false or zero.
  bool String(const BsonValue& v, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return Mismatch(v, "string");
    out = v.as_string();
    return true;
  }
  bool Bool(const BsonValue& v, bool& out) {
    if (v.is_null()) return true;
    if (v.type() != Type::Bool) return Mismatch(v, "boolean");
    out = v.as_bool();
    return true;
  }
  // Takes both integer widths and also doubles, since a whole number may be stored as a double.
  // Other types, numeric strings included, are a mismatch.
  bool Int64(const BsonValue& v, int64_t& out) {
    if (v.is_null()) return true;
    switch (v.type()) {
      case Type::Int32: out = v.as_int32(); return true;
      case Type::Int64: out = v.as_int64(); return true;
      case Type::Double: {
        // The upper bound is exclusive because 2^63 is a double but one more than int64_t can
        // hold, while -2^63 still fits. NaN fails the trunc comparison and infinities fail the
        // range. So 5.0 gives 5, and 5.5 is an error. The cast below is defined only because of
        // these checks.
        const double d = v.as_double();
        // Only a whole number in range fits without loss.
        if (std::trunc(d) != d || !(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18))
          return Fail("cannot decode double " + std::to_string(d) + " into an integer type");
        out = static_cast<int64_t>(d);
        return true;
      }
      default: return Mismatch(v, "integer");
    }
  }
  bool Double(const BsonValue& v, double& out) {
    if (v.is_null()) return true;
    if (!v.is_number()) return Mismatch(v, "float64");
    out = v.number();
    return true;
  }
  // Only a real object id is accepted; its hex text stored as a string is a mismatch.
  bool Oid(const BsonValue& v, ObjectId& out) {
    if (v.is_null()) return true;
    if (!v.is_object_id()) return Mismatch(v, "ObjectID");
    out = v.as_object_id();
    return true;
  }
  // Unlike the scalar reads, null replaces whatever out held with an empty document.
  bool Doc(const BsonValue& v, Document& out) {
    if (v.is_null()) {
      out = Document();
      return true;
    }
    if (!v.is_document()) return Mismatch(v, "map");
    out = v.as_document();
    return true;
  }
  // Keeps the value with its stored type, null included, and cannot fail. Whoever uses such a
  // member has to check its type.
  bool Any(const BsonValue& v, BsonValue& out) {
    out = v;
    return true;
  }
  // A null element becomes an empty string rather than being dropped, so positions are kept: ["a",
  // null] gives two items, "a" and "".
  bool Strings(const BsonValue& v, std::vector<std::string>& out) {
    return List(v, out, [&](const BsonValue& x, std::string& s) { return String(x, s); });
  }
  bool Oids(const BsonValue& v, std::vector<ObjectId>& out) {
    return List(v, out, [&](const BsonValue& x, ObjectId& o) { return Oid(x, o); });
  }
  bool Anys(const BsonValue& v, std::vector<BsonValue>& out) {
    return List(v, out, [&](const BsonValue& x, BsonValue& o) { return Any(x, o); });
  }

  // Reads an array with read(element, item) for each element. The items are built aside and moved
  // in at the end, so a failure leaves out unchanged and success replaces its old content; null
  // clears it.
  template <class T, class F>
  bool List(const BsonValue& v, std::vector<T>& out, F read) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_array()) return Mismatch(v, "slice");
    std::vector<T> items;
    items.reserve(v.as_array().size());
    for (const BsonValue& x : v.as_array()) {
      T item{};
      if (!read(x, item)) {
        // Only elements that were read are in items, so its size is the zero-based position of the
        // failing one: if the third element fails, "2" goes into the path.
        Prefix(std::to_string(items.size()));
        return false;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  }

  // An embedded document: on_field(index of the key, value) for each member
  // whose name is a key, exactly or else without regard to case.
  template <class F>
  bool Object(const BsonValue& v, std::span<const std::string_view> keys, F on_field) {
    // Null counts as an absent document: on_field is not called and the nested members keep their
    // defaults.
    if (v.is_null()) return true;
    if (!v.is_document()) return Mismatch(v, "struct");
    return Members(v.as_document(), keys, on_field);
  }
  // Goes through the stored members in document order, not in table order. If "name" and "Name"
  // are both stored, both reach the same string and the later one that is not null wins. Names
  // outside the table are skipped whatever they hold.
  template <class F>
  bool Members(const Document& doc, std::span<const std::string_view> keys, F on_field) {
    for (const auto& m : doc) {
      const int index = Index(m.name, keys);
      if (index < 0) continue;
      if (!on_field(index, m.value)) {
        // Added as the call unwinds, so outer keys arrive after inner ones. The name is the stored
        // spelling, not the one in the table.
        Prefix(m.name);
        return false;
      }
    }
    return true;
  }

  // Meaningful only after a read has returned false. A number stored as the id of a device's third
  // tag gives "error decoding key device.tags.2.id: cannot decode 32-bit integer into a string
  // type".
  Error error() const { return Error("error decoding key " + path_ + ": " + message_); }

 private:
  // Gives the position of name in keys, or -1. The exact pass runs over the whole table before the
  // case-blind one, so an exact match late in the table beats a looser match earlier in it.
  static int Index(std::string_view name, std::span<const std::string_view> keys) {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == name) return static_cast<int>(i);
    // The cast to unsigned char is required: tolower has undefined behaviour for negative values
    // other than EOF, which bytes of non-ASCII names can be where char is signed.
    auto fold = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    for (size_t i = 0; i < keys.size(); ++i) {
      // Equal lengths are also what keeps keys[i][j] in bounds in the loop below.
      if (keys[i].size() != name.size()) continue;
      bool same = true;
      for (size_t j = 0; same && j < name.size(); ++j) same = fold(keys[i][j]) == fold(name[j]);
      if (same) return static_cast<int>(i);
    }
    return -1;
  }
  bool Mismatch(const BsonValue& v, std::string_view into) {
    return Fail("cannot decode " + std::string(TypeName(v.type())) + " into a " + std::string(into) + " type");
  }
  // Returns false so that a read can record its message and leave in one statement. The path is
  // not part of the message; the callers build it with Prefix.
  bool Fail(std::string message) {
    message_ = std::move(message);
    return false;
  }
  // Puts key in front of the path so far: "id", then "2", then "tags" builds "tags.2.id".
  void Prefix(std::string_view key) { path_ = path_.empty() ? std::string(key) : std::string(key) + "." + path_; }

  // Never reset, so one Decoder serves one document and must not be used again after a failure.
  std::string path_;
  std::string message_;
};

// The position of a key here is its case number in ReadTag, and the last key falls to the default
// branch. Insert, remove or reorder keys only together with the cases; the same holds for each
// table below that is read through a switch.
constexpr std::string_view kTagKeys[] = {"id",     "dataType", "type",     "value",        "name",
                                         "policy", "groupname", "unit",    "logic",        "formulaLogic",
                                         "statsMethod", "statsTag", "statsInterval", "mapping", "rules"};
bool ReadTag(Decoder& d, const BsonValue& v, TagMongo& t) {
  return d.Object(v, kTagKeys, [&](int f, const BsonValue& x) {
    switch (f) {
      case 0: return d.String(x, t.ID);
      case 1: return d.String(x, t.DataType);
      case 2: return d.String(x, t.Type);
      // A tag's value has no fixed type, so a string, number or document is stored as it came.
      case 3: return d.Any(x, t.Value);
      case 4: return d.String(x, t.Name);
      case 5: return d.String(x, t.Policy);
      case 6: return d.String(x, t.Groupname);
      case 7: return d.String(x, t.Unit);
      case 8: return d.Doc(x, t.Logic);
      case 9: return d.String(x, t.FormulaLogic);
      case 10: return d.String(x, t.StatsMethod);
      case 11: return d.String(x, t.StatsTag);
      case 12: return d.String(x, t.StatsInterval);
      case 13: return d.Doc(x, t.Mapping);
      default: return d.Doc(x, t.Rules);
    }
  });
}
bool ReadTags(Decoder& d, const BsonValue& v, std::vector<TagMongo>& out) {
  return d.List(v, out, [&](const BsonValue& x, TagMongo& t) { return ReadTag(d, x, t); });
}

// In the two-key tables the reader tests only for position 0, so swapping the keys would swap the
// members without any error.
constexpr std::string_view kKeyValueKeys[] = {"key", "value"};
constexpr std::string_view kIdNameKeys[] = {"id", "name"};
constexpr std::string_view kComputedKeys[] = {"auto", "tags", "extraTags"};
// Three levels deep for extraTags: the list, each entry as an object, then its key and value. A
// failure there reads like "extraTags.0.key".
bool ReadComputed(Decoder& d, const BsonValue& v, ComputedMongo& c) {
  return d.Object(v, kComputedKeys, [&](int f, const BsonValue& x) {
    switch (f) {
      case 0: return d.Bool(x, c.Auto);
      case 1: return ReadTags(d, x, c.Tags);
      default:
        return d.List(x, c.ExtraTags, [&](const BsonValue& y, entity::ExtraTag& e) {
          return d.Object(y, kKeyValueKeys, [&](int g, const BsonValue& z) { return d.String(z, g == 0 ? e.Key : e.Value); });
        });
    }
  });
}

// Settings are stored as settings.network.timeout and settings.network.interval, so each level
// needs its own table.
constexpr std::string_view kNetworkKeys[] = {"timeout", "interval"};
constexpr std::string_view kSettingsKeys[] = {"network"};
constexpr std::string_view kDeviceKeys[] = {"driver", "tags", "commands", "settings"};
bool ReadDevice(Decoder& d, const BsonValue& v, DeviceMongo& dev) {
  return d.Object(v, kDeviceKeys, [&](int f, const BsonValue& x) {
    switch (f) {
      case 0: return d.String(x, dev.Driver);
      case 1: return ReadTags(d, x, dev.Tags);
      case 2:
        return d.List(x, dev.Commands, [&](const BsonValue& y, entity::Command& c) {
          return d.Object(y, kIdNameKeys, [&](int g, const BsonValue& z) { return d.String(z, g == 0 ? c.ID : c.Name); });
        });
      default:
        // The table has one key, so the position is always 0 and is ignored.
        return d.Object(x, kSettingsKeys, [&](int, const BsonValue& y) {
          return d.Object(y, kNetworkKeys, [&](int g, const BsonValue& z) {
            return d.Double(z, g == 0 ? dev.Settings.Network.Timeout : dev.Settings.Network.Interval);
          });
        });
    }
  });
}

// Position 13, "once", is the default branch of ReadRule.
constexpr std::string_view kRuleKeys[] = {"id",      "level",  "type",  "description", "logic",
                                          "formulaLogic", "interval", "disable", "handle", "alert",
                                          "extraTags", "delay", "deadZone", "once"};
bool ReadRule(Decoder& d, const BsonValue& v, RuleMongo& r) {
  return d.Object(v, kRuleKeys, [&](int f, const BsonValue& x) {
    switch (f) {
      case 0: return d.String(x, r.ID);
      case 1: return d.String(x, r.Level);
      case 2: return d.String(x, r.Type);
      case 3: return d.String(x, r.Description);
      case 4: return d.Doc(x, r.Logic);
      case 5: return d.String(x, r.FormulaLogic);
      // Interval, delay and deadZone are kept as stored, so a rule with text or a number there
      // decodes either way.
      case 6: return d.Any(x, r.Interval);
      case 7: return d.Bool(x, r.Disable);
      case 8: return d.Bool(x, r.Handle);
      case 9: return d.Bool(x, r.Alert);
      case 10:
        return d.List(x, r.ExtraTags, [&](const BsonValue& y, entity::ExtraTagForRule& e) {
          return d.Object(y, kIdNameKeys, [&](int g, const BsonValue& z) { return d.String(z, g == 0 ? e.ID : e.Name); });
        });
      case 11: return d.Any(x, r.Delay);
      case 12: return d.Any(x, r.DeadZone);
      default: return d.Bool(x, r.Once);
    }
  });
}

constexpr std::string_view kWarningKeys[] = {"restrainWarning", "rules"};
bool ReadWarning(Decoder& d, const BsonValue& v, WarningMongo& w) {
  return d.Object(v, kWarningKeys, [&](int f, const BsonValue& x) {
    if (f == 0) return d.Bool(x, w.RestrainWarning);
    return d.List(x, w.Rules, [&](const BsonValue& y, RuleMongo& r) { return ReadRule(d, y, r); });
  });
}

constexpr std::string_view kRelationsKeys[] = {"child", "parent"};
// A model or node is keyed by "_id", whereas tags, commands and rules use "id". The lengths
// differ, so the looser match does not confuse them: an "id" in a model document is skipped.
constexpr std::string_view kModelKeys[] = {"_id", "name", "computed", "device", "warning", "relations"};
// Serves both DecodeModelMongo and the "models" list of a node, so a change here affects both.
bool ReadModel(Decoder& d, const BsonValue& v, ModelMongo& m) {
  return d.Object(v, kModelKeys, [&](int f, const BsonValue& x) {
    switch (f) {
      case 0: return d.Oid(x, m.ID);
      case 1: return d.String(x, m.Name);
      case 2: return ReadComputed(d, x, m.Computed);
      case 3: return ReadDevice(d, x, m.Device);
      case 4: return ReadWarning(d, x, m.Warning);
      default:
        return d.Object(x, kRelationsKeys, [&](int g, const BsonValue& y) {
          return d.Oids(y, g == 0 ? m.Relations.Child : m.Relations.Parent);
        });
    }
  });
}

constexpr std::string_view kCustomKeys[] = {"intervalTime", "YPMC"};
// "model" holds one object id and "models" a list of embedded model documents; they are separate
// keys with separate members.
constexpr std::string_view kNodeKeys[] = {"_id",     "name",     "uid",      "model",   "parent",    "department",
                                          "device",  "custom",   "models",   "child",   "hasChild",  "computed",
                                          "warning", "offlined", "timeoutTime", "connectTime", "createTime",
                                          "status",  "type"};
// The largest record, built mostly from the readers above. One bad value deep in a device, rule or
// embedded model fails the whole node.
bool ReadNode(Decoder& d, const BsonValue& v, NodeMongo& n) {
  return d.Object(v, kNodeKeys, [&](int f, const BsonValue& x) {
    switch (f) {
      case 0: return d.Oid(x, n.ID);
      case 1: return d.String(x, n.Name);
      case 2: return d.String(x, n.Uid);
      case 3: return d.Oid(x, n.Model);
      case 4: return d.Oids(x, n.Parent);
      case 5: return d.Oids(x, n.Department);
      case 6: return ReadDevice(d, x, n.Device);
      case 7:
        return d.Object(x, kCustomKeys, [&](int g, const BsonValue& y) {
          // The first key is an integer and the second a string, so the branches use different
          // reads.
          return g == 0 ? d.Int64(y, n.Custom.IntervalTime) : d.String(y, n.Custom.YPMC);
        });
      case 8: return d.List(x, n.Models, [&](const BsonValue& y, ModelMongo& m) { return ReadModel(d, y, m); });
      case 9: return d.Oids(x, n.Child);
      case 10: return d.Bool(x, n.HasChild);
      case 11: return ReadComputed(d, x, n.Computed);
      case 12: return ReadWarning(d, x, n.Warning);
      // The stored key is "offlined" while the member is spelled Offined; renaming the key would
      // make the flag stay false.
      case 13: return d.Bool(x, n.Offined);
      // The three times keep their stored type, so a date, a number or a string is accepted here.
      case 14: return d.Any(x, n.TimeoutTime);
      case 15: return d.Any(x, n.ConnectTime);
      case 16: return d.Any(x, n.CreateTime);
      case 17: return d.String(x, n.Status);
      default: return d.String(x, n.Type);
    }
  });
}

// Wraps the document in a BsonValue so that the top level goes through the same Object call as
// nested ones. A record that was partly filled when a read failed is dropped.
template <class T, class F>
Result<T> DecodeDocument(const Document& doc, F read) {
  Decoder d;
  T out{};
  if (!read(d, BsonValue(doc), out)) return d.error();
  return out;
}

// The tables of the records decoded only at the top level, each used by the Decode function of its
// record below, with the last key as the default branch.
constexpr std::string_view kEventKeys[] = {"_id", "name", "owner", "settings", "type", "handlers", "invalid"};
constexpr std::string_view kEventHandlerKeys[] = {"_id", "handlerName", "event", "settings", "type"};
constexpr std::string_view kUserKeys[] = {"_id", "name", "department", "roles", "openid", "phone"};
constexpr std::string_view kRoleKeys[] = {"_id", "name", "users", "permission", "description"};
constexpr std::string_view kSettingKeys[] = {"_id", "name", "warning", "email", "wechat", "propTag", "onlineCheck"};
constexpr std::string_view kSystemVariableKeys[] = {"_id", "name", "uid", "value"};

}  // namespace

Result<ModelMongo> DecodeModelMongo(const Document& doc) { return DecodeDocument<ModelMongo>(doc, ReadModel); }
Result<NodeMongo> DecodeNodeMongo(const Document& doc) { return DecodeDocument<NodeMongo>(doc, ReadNode); }

Result<EventMongo> DecodeEventMongo(const Document& doc) {
  return DecodeDocument<EventMongo>(doc, [](Decoder& d, const BsonValue& v, EventMongo& e) {
    return d.Object(v, kEventKeys, [&](int f, const BsonValue& x) {
      switch (f) {
        case 0: return d.Oid(x, e.ID);
        case 1: return d.String(x, e.Name);
        case 2: return d.String(x, e.Owner);
        case 3: return d.Doc(x, e.Settings);
        case 4: return d.String(x, e.Type);
        // The elements are not checked, so a list mixing object ids and documents is accepted.
        case 5: return d.Anys(x, e.Handlers);
        default: return d.Bool(x, e.Invalid);
      }
    });
  });
}

Result<EventHandlerMongo> DecodeEventHandlerMongo(const Document& doc) {
  return DecodeDocument<EventHandlerMongo>(doc, [](Decoder& d, const BsonValue& v, EventHandlerMongo& h) {
    return d.Object(v, kEventHandlerKeys, [&](int f, const BsonValue& x) {
      switch (f) {
        case 0: return d.Oid(x, h.ID);
        case 1: return d.String(x, h.HandlerName);
        // A reference to the event by object id; a handler whose event is stored as hex text fails
        // to decode.
        case 2: return d.Oid(x, h.Event);
        case 3: return d.Doc(x, h.Settings);
        default: return d.String(x, h.Type);
      }
    });
  });
}

Result<UserMongo> DecodeUserMongo(const Document& doc) {
  return DecodeDocument<UserMongo>(doc, [](Decoder& d, const BsonValue& v, UserMongo& u) {
    return d.Object(v, kUserKeys, [&](int f, const BsonValue& x) {
      switch (f) {
        case 0: return d.Oid(x, u.ID);
        case 1: return d.String(x, u.Name);
        // Departments and roles are lists of object ids, so one entry of another type fails the
        // user, with its position in the error path.
        case 2: return d.Oids(x, u.Department);
        case 3: return d.Oids(x, u.Roles);
        case 4: return d.String(x, u.Openid);
        default: return d.String(x, u.Phone);
      }
    });
  });
}

Result<RoleMongo> DecodeRoleMongo(const Document& doc) {
  return DecodeDocument<RoleMongo>(doc, [](Decoder& d, const BsonValue& v, RoleMongo& r) {
    return d.Object(v, kRoleKeys, [&](int f, const BsonValue& x) {
      switch (f) {
        case 0: return d.Oid(x, r.ID);
        case 1: return d.String(x, r.Name);
        case 2: return d.Oids(x, r.Users);
        // Permissions are plain strings, unlike the object ids in users.
        case 3: return d.Strings(x, r.Permission);
        default: return d.String(x, r.Description);
      }
    });
  });
}

Result<SettingMongo> DecodeSettingMongo(const Document& doc) {
  return DecodeDocument<SettingMongo>(doc, [](Decoder& d, const BsonValue& v, SettingMongo& s) {
    return d.Object(v, kSettingKeys, [&](int f, const BsonValue& x) {
      switch (f) {
        case 0: return d.Oid(x, s.ID);
        case 1: return d.String(x, s.Name);
        // The three sections stay raw documents: each must be a document or null, but what is
        // inside is not checked.
        case 2: return d.Doc(x, s.Warning);
        case 3: return d.Doc(x, s.Email);
        case 4: return d.Doc(x, s.Wechat);
        case 5: return d.String(x, s.PropTag);
        default: return d.Bool(x, s.OnlineCheck);
      }
    });
  });
}

Result<SystemVariableMongo> DecodeSystemVariableMongo(const Document& doc) {
  return DecodeDocument<SystemVariableMongo>(doc, [](Decoder& d, const BsonValue& v, SystemVariableMongo& s) {
    return d.Object(v, kSystemVariableKeys, [&](int f, const BsonValue& x) {
      switch (f) {
        case 0: return d.Oid(x, s.ID);
        case 1: return d.String(x, s.Name);
        case 2: return d.String(x, s.Uid);
        // Any type is taken, and an explicit null is stored as null.
        default: return d.Any(x, s.Value);
      }
    });
  });
}

}  // namespace service::logic
