#pragma once
// TValue: the template engine's runtime value, modelled on the dynamic values
// a template sees in Go: no value (a missing map entry), nil, bool, the integer
// types, float64, string, lists and maps with an element type, time.Time,
// records with named fields and pointers.
//
// Copies are cheap: lists, maps, records and pointees are shared. Records and
// pointees never change once built. A list or map built by the template (or a
// function) has storage of its own that every copy of the value shares, as a
// Go map does: the functions that change a map in place (set, unset, merge)
// change it for every holder. Lists and maps decoded from JSON (service::Value)
// are wrapped, not copied, and never changed: their elements are turned into
// TValues on access, and the data they come from is shared read-only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/base/value.h"
#include "service/model/data.h"

namespace service::tmpl {

// The dynamic kind. Invalid is "no value" (what a missing map key yields);
// Nil is a nil interface, e.g. a JSON null.
enum class Kind : uint8_t { Invalid, Nil, Bool, Int, Uint, Float, String, List, Map, Time, Record, Pointer };

// The exact Go integer type of an Int or Uint value.
// Month and Weekday are Go ints, Duration an int64, that print by name
// ("March", "Tuesday", "1h30m0s") with %v and %s and as numbers otherwise.
enum class IntType : uint8_t {
  Int, Int8, Int16, Int32, Int64, Uint, Uint8, Uint16, Uint32, Uint64, Uintptr, Month, Weekday, Duration
};

// Element type names. Type names are not owned: pass string literals or
// other storage that lives as long as the program.
inline constexpr std::string_view kAnyType = "interface {}";
inline constexpr std::string_view kStringType = "string";
inline constexpr std::string_view kIntType = "int";
inline constexpr std::string_view kInt64Type = "int64";
inline constexpr std::string_view kFloat64Type = "float64";
inline constexpr std::string_view kRealTimeDataType = "model.RealTimeData";
inline constexpr std::string_view kDataMessageType = "model.DataMessage";

// time.Time: an instant and the zone it is shown in.
struct Time {
  int64_t sec = 0;      // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;     // 0..999999999
  int32_t offset = 0;   // zone offset east of UTC in seconds
  std::string zone = "UTC";  // zone abbreviation as printed ("UTC", "CET", "+0330")
  friend bool operator==(const Time&, const Time&) = default;
};

class TValue;
struct Record;
struct Method;

// How deep lists and maps may nest where the engine walks them (printing,
// JSON, comparison, copies). A template can nest them without bound (a
// dictionary put into a new one in a loop); deeper levels print as
// "<too deep>", fail to encode as JSON and compare unequal instead of
// exhausting the stack. Freeing such a value does not recurse.
inline constexpr int kMaxNesting = 1000;
using TList = std::vector<TValue>;
using TMap = std::map<std::string, TValue, std::less<>>;

class TValue {
 public:
  // "No value".
  TValue() = default;

  // ---- makers ----
  static TValue Nil();
  static TValue Bool(bool b);
  static TValue Int(int64_t v, IntType t = IntType::Int);     // Go int (or the given signed type)
  static TValue Int64(int64_t v) { return Int(v, IntType::Int64); }
  static TValue Uint(uint64_t v, IntType t = IntType::Uint);  // Go uint (or the given unsigned type)
  static TValue Float(double d);
  static TValue String(std::string s);
  static TValue List(TList items, std::string_view elem = kAnyType);
  static TValue List(std::shared_ptr<TList> items, std::string_view elem = kAnyType);
  static TValue Map(TMap entries, std::string_view elem = kAnyType);
  static TValue Map(std::shared_ptr<TMap> entries, std::string_view elem = kAnyType);
  static TValue NilList(std::string_view elem = kAnyType);  // a nil slice
  static TValue NilMap(std::string_view elem = kAnyType);   // a nil map
  static TValue FromTime(Time t);
  static TValue FromRecord(std::shared_ptr<const Record> r);
  static TValue Pointer(TValue target);
  // A JSON-decoded value: null -> Nil, number -> float64, list -> []interface {},
  // map -> map[string]interface {}. Lists and maps are wrapped, not copied.
  static TValue FromJson(const service::Value& v);
  // A JSON map that may be absent: nullptr gives a nil map[string]interface {}.
  static TValue FromJsonMap(const service::SharedMap& m);
  static TValue FromJsonList(const service::SharedList& l);
  // The data records as a template sees them.
  static TValue FromDataPoint(const service::model::RealTimeData& d);
  static TValue FromMessage(const service::model::DataMessage& m);
  // A pointer to the list of data points (*[]model.RealTimeData).
  static TValue FromDataPoints(const service::model::RealTimeDataList& list);

  // ---- inspection ----
  Kind kind() const { return kind_; }
  IntType int_type() const { return int_type_; }
  bool valid() const { return kind_ != Kind::Invalid; }
  // True when the value was read from a place of static type interface {}
  // (an element of []interface {} or map[string]interface {}, an any field):
  // Go names that static type in some errors.
  bool from_interface() const { return iface_; }
  TValue AsInterface() const {
    TValue v = *this;
    v.iface_ = true;
    return v;
  }
  TValue Concrete() const {
    TValue v = *this;
    v.iface_ = false;
    return v;
  }
  bool is_nil() const;  // Invalid, Nil, a nil list, map or pointer

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Time& as_time() const { return std::get<Time>(v_); }
  const Record& as_record() const { return *std::get<std::shared_ptr<const Record>>(v_); }
  const std::shared_ptr<const Record>& shared_record() const { return std::get<std::shared_ptr<const Record>>(v_); }
  // The pointee of a Pointer (no value for a nil pointer).
  const TValue& pointee() const;

  // Element type of a List or Map ("interface {}", "string", ...).
  std::string_view elem_type() const;
  // Length of a String (bytes), List or Map; 0 otherwise.
  size_t len() const;
  // Element i of a List (i < len()).
  TValue at(size_t i) const;
  // Entry of a Map by key; nullopt when absent (or not a map).
  std::optional<TValue> find(std::string_view key) const;
  // Visits the entries of a Map in ascending key order; stop by returning false.
  void for_each_entry(const std::function<bool(const std::string& key, const TValue& value)>& fn) const;
  // The keys of a Map in ascending order.
  std::vector<std::string> keys() const;
  // The storage of a map (list) built by the template, which set, unset and
  // merge change in place, or the running render's own copy of a map from
  // the data once it has one; nullptr for a map (list) from the data without
  // a copy, a nil one or any other kind.
  TMap* mutable_map() const;
  TList* mutable_list() const;
  // The storage set, unset and merge change: as mutable_map, but a map from
  // the data gets the running render's own copy first (copy on write: the
  // data, shared with other renders, never changes). nullptr for a nil map,
  // another kind, or outside a render.
  TMap* writable_map() const;
  // New map storage, freed without recursion like every map the engine makes.
  static std::shared_ptr<TMap> MapStorage(TMap entries);
  // A List's elements as TValues (wrapped JSON lists are converted).
  TList items() const;
  // A Map's entries as a TMap (wrapped JSON maps are converted).
  TMap entries() const;

  // Go's %T form: "int", "[]string", "map[string]interface {}", "*[]model.RealTimeData", "<nil>".
  std::string TypeName() const;
  // Go's reflect kind name: "int", "string", "slice", "map", "struct", "ptr", "invalid", ...
  std::string_view KindName() const;

 private:
  struct ListRef {
    std::shared_ptr<TList> native;
    service::SharedList json;
    std::string_view elem;
  };
  struct MapRef {
    std::shared_ptr<TMap> native;
    service::SharedMap json;
    std::string_view elem;
  };
  using Ptr = std::shared_ptr<const TValue>;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, ListRef, MapRef, Time,
               std::shared_ptr<const Record>, Ptr>
      v_;
  Kind kind_ = Kind::Invalid;
  IntType int_type_ = IntType::Int;
  bool iface_ = false;
};

// A record (Go struct) with named fields in declaration order. A record with
// `text` set prints as that text (a type with a String method). `json_keys`,
// when not empty, holds each field's JSON key (same order as `fields`).
struct Record {
  std::string_view type_name;  // "model.RealTimeData"
  std::vector<std::pair<std::string_view, TValue>> fields;
  std::optional<std::string> text;
  std::span<const std::string_view> json_keys;  // static storage
  // The methods of the record's type by name (nullptr when it has none);
  // `pointer` when the record is reached through a pointer, whose method set
  // may be larger.
  const Method* (*find_method)(std::string_view name, bool pointer) = nullptr;

  const TValue* field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return &v;
    return nullptr;
  }
};

}  // namespace service::tmpl
