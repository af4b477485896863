/*
 * Builds and reads the dynamic values that templates work on. Each maker sets the kind together
 * with the matching variant alternative, and the readers choose the alternative by kind, so the
 * two must stay in step. A list or map refers either to native storage or to shared JSON, whose
 * elements are converted one level at a time on access. Map reads go to native storage first, then
 * to the running render's overlay, then to the JSON itself.
 */
#include "service/gateway/template/value.h"

#include <functional>

#include "service/gateway/template/budget.h"
#include <vector>

namespace service::tmpl {
namespace {

// Frees list and map storage without recursion: storage released while
// another is being freed (its elements held the last reference) waits in a
// queue that the outermost release empties, so a chain of a million nested
// maps is freed in constant stack depth.
struct StorageDeleter {
  // The flag and queue exist once per thread and per T. A list freed inside a map therefore starts
  // its own loop, but a map inside that list joins the outer map's queue, so alternating nesting
  // stays shallow too.
  template <typename T>
  void operator()(T* p) const {
    thread_local bool freeing = false;
    thread_local std::vector<std::function<void()>>* pending = nullptr;
    if (freeing) {
      pending->push_back([p] { delete p; });
      return;
    }
    std::vector<std::function<void()>> queue;
    freeing = true;
    pending = &queue;
    delete p;
    while (!queue.empty()) {
      // Move the task out before running it: it may push more work and reallocate the queue.
      auto next = std::move(queue.back());
      queue.pop_back();
      next();
    }
    // pending points at the local queue, so it must be cleared before this call returns.
    pending = nullptr;
    freeing = false;
  }
};

// The running render's copy of a map from the data, once it has one.
TMap* Overlay(const service::SharedMap& json) {
  // The lookup goes by the JSON map's address, so values wrapping the same map see the same copy.
  // Outside a render there is none.
  if (!json) return nullptr;
  RenderState* r = CurrentRender();
  return r ? r->Overlay(json.get()) : nullptr;
}

}  // namespace

// Nil and a default TValue both hold monostate and differ only in kind. Check the kind before an
// as_ accessor, since std::get throws on the wrong alternative.
TValue TValue::Nil() {
  TValue v;
  v.kind_ = Kind::Nil;
  return v;
}

TValue TValue::Bool(bool b) {
  TValue v;
  v.kind_ = Kind::Bool;
  v.v_ = b;
  return v;
}

// The number is neither narrowed nor checked against t, so the caller must pass one that fits:
// Int(300, IntType::Int8) would hold 300 and still call itself int8.
TValue TValue::Int(int64_t i, IntType t) {
  TValue v;
  v.kind_ = Kind::Int;
  v.int_type_ = t;
  v.v_ = i;
  return v;
}

TValue TValue::Uint(uint64_t u, IntType t) {
  TValue v;
  v.kind_ = Kind::Uint;
  v.int_type_ = t;
  v.v_ = u;
  return v;
}

TValue TValue::Float(double d) {
  TValue v;
  v.kind_ = Kind::Float;
  v.v_ = d;
  return v;
}

TValue TValue::String(std::string s) {
  TValue v;
  v.kind_ = Kind::String;
  v.v_ = std::move(s);
  return v;
}

TValue TValue::List(TList items, std::string_view elem) {
  return List(std::shared_ptr<TList>(new TList(std::move(items)), StorageDeleter{}), elem);
}

// Shares the caller's storage along with whatever deleter it was made with. A null pointer gives a
// nil list.
TValue TValue::List(std::shared_ptr<TList> items, std::string_view elem) {
  TValue v;
  v.kind_ = Kind::List;
  v.v_ = ListRef{std::move(items), nullptr, elem};
  return v;
}

// The typed null picks the shared_ptr overload. The result is nil, whereas List(TList{}) has
// storage and is merely empty; both have length 0.
TValue TValue::NilList(std::string_view elem) { return List(std::shared_ptr<TList>(), elem); }

TValue TValue::Map(TMap entries, std::string_view elem) { return Map(MapStorage(std::move(entries)), elem); }

// Callers that need the pointer itself should get it here, so that the map carries StorageDeleter.
std::shared_ptr<TMap> TValue::MapStorage(TMap entries) {
  return std::shared_ptr<TMap>(new TMap(std::move(entries)), StorageDeleter{});
}

TValue TValue::Map(std::shared_ptr<TMap> entries, std::string_view elem) {
  TValue v;
  v.kind_ = Kind::Map;
  v.v_ = MapRef{std::move(entries), nullptr, elem};
  return v;
}

TValue TValue::NilMap(std::string_view elem) { return Map(std::shared_ptr<TMap>(), elem); }

TValue TValue::FromTime(Time t) {
  TValue v;
  v.kind_ = Kind::Time;
  v.v_ = std::move(t);
  return v;
}

TValue TValue::FromRecord(std::shared_ptr<const Record> r) {
  TValue v;
  v.kind_ = Kind::Record;
  v.v_ = std::move(r);
  return v;
}

TValue TValue::Pointer(TValue target) {
  TValue v;
  v.kind_ = Kind::Pointer;
  v.v_ = std::make_shared<const TValue>(std::move(target));
  return v;
}

// Every JSON number becomes a float64, so 3 arrives as 3.0 and never as an Int. Only the top level
// is converted; nested values wait until they are read.
TValue TValue::FromJson(const service::Value& j) {
  using K = service::Value::Kind;
  switch (j.kind()) {
    case K::Null: return Nil();
    case K::Bool: return Bool(j.as_bool());
    case K::Number: return Float(j.as_number());
    case K::String: return String(j.as_string());
    case K::List: return FromJsonList(j.shared_list());
    case K::Map: return FromJsonMap(j.shared_map());
  }
  return Nil();
}

// With a null m both references are empty, which is what is_nil tests for.
TValue TValue::FromJsonMap(const service::SharedMap& m) {
  TValue v;
  v.kind_ = Kind::Map;
  v.v_ = MapRef{nullptr, m, kAnyType};
  return v;
}

TValue TValue::FromJsonList(const service::SharedList& l) {
  TValue v;
  v.kind_ = Kind::List;
  v.v_ = ListRef{nullptr, l, kAnyType};
  return v;
}

TValue TValue::FromDataPoint(const service::model::RealTimeData& d) {
  auto r = std::make_shared<Record>();
  r->type_name = kRealTimeDataType;
  r->fields.reserve(4);
  r->fields.emplace_back("TagId", String(d.TagId));
  r->fields.emplace_back("Uid", String(d.Uid));
  r->fields.emplace_back("Time", Int64(d.Time));
  // Marked as read from an interface, because this field can hold any JSON type, unlike the three
  // before it.
  r->fields.emplace_back("Value", FromJson(d.Value).AsInterface());
  // Must match the order of fields above. The array is static because json_keys is a span that
  // owns nothing.
  static constexpr std::string_view kKeys[] = {"tagId", "uid", "time", "value"};
  r->json_keys = kKeys;
  return FromRecord(std::move(r));
}

TValue TValue::FromMessage(const service::model::DataMessage& m) {
  auto r = std::make_shared<Record>();
  r->type_name = kDataMessageType;
  r->fields.reserve(6);
  r->fields.emplace_back("ModelID", String(m.ModelID));
  r->fields.emplace_back("NodeID", String(m.NodeID));
  // Wraps the message's map without copying it; a template that changes it works on the render's
  // overlay.
  r->fields.emplace_back("Fields", FromJsonMap(m.Fields));
  r->fields.emplace_back("Uid", String(m.Uid));
  r->fields.emplace_back("Time", Int64(m.Time));
  r->fields.emplace_back("InputMap", FromJsonMap(m.InputMap));
  static constexpr std::string_view kKeys[] = {"modelId", "nodeId", "fields", "uid", "time", "inputMap"};
  r->json_keys = kKeys;
  return FromRecord(std::move(r));
}

// An empty input still gives a non-nil pointer to a non-nil, empty list, so IsTrue holds for the
// pointer but not for its pointee.
TValue TValue::FromDataPoints(const service::model::RealTimeDataList& list) {
  TList items;
  items.reserve(list.size());
  for (const auto& d : list) items.push_back(FromDataPoint(d));
  return Pointer(List(std::move(items), kRealTimeDataType));
}

bool TValue::is_nil() const {
  switch (kind_) {
    case Kind::Invalid:
    case Kind::Nil: return true;
    case Kind::List: {
      const auto& l = std::get<ListRef>(v_);
      return !l.native && !l.json;
    }
    case Kind::Map: {
      const auto& m = std::get<MapRef>(v_);
      return !m.native && !m.json;
    }
    case Kind::Pointer: return !std::get<Ptr>(v_);
    default: return false;
  }
}

// Call only on a Pointer. The static empty value lets a null pointer return a reference that stays
// valid.
const TValue& TValue::pointee() const {
  static const TValue none;
  const auto& p = std::get<Ptr>(v_);
  return p ? *p : none;
}

TMap* TValue::mutable_map() const {
  if (kind_ != Kind::Map) return nullptr;
  const auto& m = std::get<MapRef>(v_);
  // Returns an overlay only if one exists already; looking never creates one, unlike writable_map.
  return m.native ? m.native.get() : Overlay(m.json);
}

TMap* TValue::writable_map() const {
  if (kind_ != Kind::Map) return nullptr;
  const auto& m = std::get<MapRef>(v_);
  if (m.native) return m.native.get();
  if (!m.json) return nullptr;
  RenderState* r = CurrentRender();
  // Once this has made the copy, len, find and for_each_entry on any value wrapping the same JSON
  // map read the copy during this render.
  return r ? r->MakeOverlay(m.json) : nullptr;
}

TList* TValue::mutable_list() const {
  if (kind_ != Kind::List) return nullptr;
  // Lists have no overlay, so one wrapped from JSON gives nullptr here.
  return std::get<ListRef>(v_).native.get();
}

std::string_view TValue::elem_type() const {
  if (kind_ == Kind::List) return std::get<ListRef>(v_).elem;
  if (kind_ == Kind::Map) return std::get<MapRef>(v_).elem;
  return {};
}

size_t TValue::len() const {
  switch (kind_) {
    case Kind::String: return as_string().size();
    case Kind::List: {
      const auto& l = std::get<ListRef>(v_);
      return l.native ? l.native->size() : l.json ? l.json->size() : 0;
    }
    case Kind::Map: {
      const auto& m = std::get<MapRef>(v_);
      if (m.native) return m.native->size();
      // Entries may have been set or unset in the overlay, so its size takes precedence over the
      // JSON map's.
      if (const TMap* o = Overlay(m.json)) return o->size();
      return m.json ? m.json->size() : 0;
    }
    default: return 0;
  }
}

// Neither the kind nor the index is checked gracefully: another kind throws from std::get, and i
// must be below len().
TValue TValue::at(size_t i) const {
  const auto& l = std::get<ListRef>(v_);
  if (l.native) return l.elem == kAnyType ? (*l.native)[i].AsInterface() : (*l.native)[i];
  return FromJson((*l.json)[i]).AsInterface();
}

std::optional<TValue> TValue::find(std::string_view key) const {
  if (kind_ != Kind::Map) return std::nullopt;
  const auto& m = std::get<MapRef>(v_);
  if (const TMap* native = m.native ? m.native.get() : Overlay(m.json)) {
    auto it = native->find(key);
    // The overlay replaces the JSON map entirely. Falling back to the JSON here would bring back
    // keys that were unset.
    if (it == native->end()) return std::nullopt;
    return m.elem == kAnyType ? it->second.AsInterface() : it->second;
  }
  if (m.json) {
    auto it = m.json->find(key);
    if (it == m.json->end()) return std::nullopt;
    return FromJson(it->second).AsInterface();
  }
  return std::nullopt;
}

// Walks the live storage, so fn must not erase the entry being visited. The value may be a
// temporary, so fn should copy it rather than keep a reference.
void TValue::for_each_entry(const std::function<bool(const std::string&, const TValue&)>& fn) const {
  if (kind_ != Kind::Map) return;
  const auto& m = std::get<MapRef>(v_);
  if (const TMap* native = m.native ? m.native.get() : Overlay(m.json)) {
    for (const auto& [k, v] : *native)
      if (!fn(k, m.elem == kAnyType ? v.AsInterface() : v)) return;
  } else if (m.json) {
    for (const auto& [k, v] : *m.json)
      if (!fn(k, FromJson(v).AsInterface())) return;
  }
}

std::vector<std::string> TValue::keys() const {
  std::vector<std::string> out;
  out.reserve(len());
  for_each_entry([&](const std::string& k, const TValue&) {
    out.push_back(k);
    return true;
  });
  return out;
}

// A shallow copy: nested lists and maps still share storage. Unlike at(), it does not mark the
// elements as read from an interface.
TList TValue::items() const {
  TList out;
  if (kind_ != Kind::List) return out;
  const auto& l = std::get<ListRef>(v_);
  if (l.native) return *l.native;
  if (l.json) {
    out.reserve(l.json->size());
    for (const auto& e : *l.json) out.push_back(FromJson(e));
  }
  return out;
}

// Going through for_each_entry picks up the overlay and marks the values of interface-typed maps.
TMap TValue::entries() const {
  TMap out;
  for_each_entry([&](const std::string& k, const TValue& v) {
    out.emplace(k, v);
    return true;
  });
  return out;
}

namespace {
std::string_view IntTypeName(IntType t) {
  switch (t) {
    case IntType::Int: return "int";
    case IntType::Int8: return "int8";
    case IntType::Int16: return "int16";
    case IntType::Int32: return "int32";
    case IntType::Int64: return "int64";
    case IntType::Uint: return "uint";
    case IntType::Uint8: return "uint8";
    case IntType::Uint16: return "uint16";
    case IntType::Uint32: return "uint32";
    case IntType::Uint64: return "uint64";
    case IntType::Uintptr: return "uintptr";
    case IntType::Month: return "time.Month";
    case IntType::Weekday: return "time.Weekday";
    case IntType::Duration: return "time.Duration";
  }
  return "int";
}
}  // namespace

std::string TValue::TypeName() const {
  switch (kind_) {
    case Kind::Invalid:
    case Kind::Nil: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int:
    case Kind::Uint: return std::string(IntTypeName(int_type_));
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::List: return "[]" + std::string(elem_type());
    case Kind::Map: return "map[string]" + std::string(elem_type());
    case Kind::Time: return "time.Time";
    case Kind::Record: return std::string(as_record().type_name);
    case Kind::Pointer: {
      const auto& p = std::get<Ptr>(v_);
      // Recurses through the pointee, so a pointer to a list of data points gives
      // "*[]model.RealTimeData".
      return "*" + (p ? p->TypeName() : std::string("interface {}"));
    }
  }
  return "<nil>";
}

std::string_view TValue::KindName() const {
  switch (kind_) {
    case Kind::Invalid:
    case Kind::Nil: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int:
    case Kind::Uint:
      // The named integer types report their underlying kind: a Month is "time.Month" in TypeName
      // but "int" here, and a Duration is "int64".
      if (int_type_ == IntType::Month || int_type_ == IntType::Weekday) return "int";
      if (int_type_ == IntType::Duration) return "int64";
      return IntTypeName(int_type_);
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::List: return "slice";
    case Kind::Map: return "map";
    case Kind::Time:
    case Kind::Record: return "struct";
    case Kind::Pointer: return "ptr";
  }
  return "invalid";
}

}  // namespace service::tmpl
