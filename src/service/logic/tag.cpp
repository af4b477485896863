// The search of one tag in a model or node, and the tag resolution with its
// memo and fall-backs.
#include <cstring>
#include <optional>
#include <string>

#include "service/logic/logic.h"
#include "service/logic/stores.h"

namespace service::logic {
namespace {

using detail::Current;
using detail::Stores;

// The device tags first, then the computed tags; the first exact id wins.
template <class Entity>
const entity::Tag* SearchTag(const Entity& e, std::string_view tag_id) {
  for (const entity::Tag& t : e.Device.Tags)
    if (t.ID == tag_id) return &t;
  for (const entity::Tag& t : e.Computed.Tags)
    if (t.ID == tag_id) return &t;
  return nullptr;
}

template <class Entity>
Result<entity::Tag> FindTag(const Store<Entity>& store, std::string_view id, std::string_view tag_id) {
  std::optional<entity::Tag> tag;
  bool found = store.Read(id, [&](const Entity& e) {
    if (const entity::Tag* t = SearchTag(e, tag_id)) tag.emplace(*t);
  });
  if (!found) return Error(std::string(kNotFound));
  if (!tag) return Error(std::string(kTagNotFound));
  return std::move(*tag);
}

// The tag in the model first (a tag it defines wins over the node's), then
// in the node, then, for a model with computed "auto", in each child node in
// order and that child's model.
std::optional<entity::Tag> ResolveTag(const Stores& s, std::string_view model_id, std::string_view node_id,
                                      std::string_view tag_id) {
  std::optional<entity::Tag> tag;
  bool search_children = false;
  s.modelCache.Read(model_id, [&](const entity::Model& m) {
    if (const entity::Tag* t = SearchTag(m, tag_id)) {
      tag.emplace(*t);
    } else {
      search_children = m.Computed.Auto;
    }
  });
  if (tag) return tag;
  s.nodeCache.Read(node_id, [&](const entity::Node& n) {
    if (const entity::Tag* t = SearchTag(n, tag_id)) {
      tag.emplace(*t);
      return;
    }
    if (!search_children) return;
    for (const std::string& child_id : n.Child) {
      s.nodeCache.Read(child_id, [&](const entity::Node& child) {
        if (const entity::Tag* t = SearchTag(child, tag_id)) {
          tag.emplace(*t);
          return;
        }
        s.modelCache.Read(child.Model, [&](const entity::Model& m) {
          if (const entity::Tag* t = SearchTag(m, tag_id)) tag.emplace(*t);
        });
      });
      if (tag) return;
    }
  });
  return tag;
}

}  // namespace

Result<entity::Tag> ModelLogic::FindCacheTag(std::string_view model_id, std::string_view tag_id) const {
  const Stores* s = Current();
  if (!s) return Error(std::string(kNotFound));
  return FindTag(s->modelCache, model_id, tag_id);
}

Result<entity::Tag> NodeLogic::FindCacheTag(std::string_view node_id, std::string_view tag_id) const {
  const Stores* s = Current();
  if (!s) return Error(std::string(kNotFound));
  return FindTag(s->nodeCache, node_id, tag_id);
}

Result<entity::Tag> TagLogic::FindLocalCache(std::string_view model_id, std::string_view node_id,
                                             std::string_view uid, std::string_view tag_id) const {
  auto not_found = [&] {
    std::string text = "模型:";
    text.append(model_id).append(" 节点:").append(node_id).append(" uid:").append(uid).append(" 中未找到tag:").append(tag_id);
    return Error(std::move(text));
  };
  Stores* s = Current();
  if (!s) return not_found();

  // The memo key "uid|tagId", built on the stack when it is short.
  char short_key[96];
  std::string long_key;
  std::string_view key;
  if (const size_t n = uid.size() + 1 + tag_id.size(); n <= sizeof short_key) {
    std::memcpy(short_key, uid.data(), uid.size());
    short_key[uid.size()] = '|';
    std::memcpy(short_key + uid.size() + 1, tag_id.data(), tag_id.size());
    key = std::string_view(short_key, n);
  } else {
    long_key.append(uid).append("|").append(tag_id);
    key = long_key;
  }
  // Read before anything else: a tag found in models or nodes that a reload
  // replaces meanwhile is then not memoised (the reload empties the memo).
  const uint64_t memo_generation = s->tagCache.Generation();
  // A memoised tag is copied straight into the result; else it is resolved
  // (inside the memo's read section, which nests) and memoised.
  return s->tagCache.Visit(
      key, [](const entity::Tag& t) { return Result<entity::Tag>(std::in_place, t); },
      [&]() -> Result<entity::Tag> {
        std::optional<entity::Tag> tag = ResolveTag(*s, model_id, node_id, tag_id);
        if (!tag) return not_found();
        s->tagCache.PutIfAbsent(std::string(key), std::make_shared<const entity::Tag>(*tag), memo_generation);
        return std::move(*tag);
      });
}

}  // namespace service::logic
