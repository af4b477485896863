/*
 * Hands out shared parsed templates and drops the least recently used beyond capacity_. Get finds
 * an entry through index_, whose values are iterators into lru_, and parses on a miss; mu_ guards
 * both.
 */
#include "service/gateway/template/template_cache.h"

#include <fmt/format.h>

namespace service::tmpl {

Result<std::shared_ptr<const Template>> TemplateCache::Get(std::string_view name, std::string_view text,
                                                           const FuncMap& funcs, Mode mode) {
  // name and text are length-prefixed so no two pairs share a key
  std::string key = fmt::format("{}:{}:{}:{}{}", static_cast<const void*>(&funcs), static_cast<int>(mode),
                                name.size(), name, text);
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      // Splicing moves the entry to the front without invalidating the stored iterator.
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->tmpl;
    }
  }
  // Parsed without the lock, so other lookups need not wait.
  Result<Template> parsed = Template::Parse(name, text, funcs, mode);
  if (!parsed.ok()) return parsed.error();
  auto t = std::make_shared<const Template>(std::move(parsed).value());
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) return it->second->tmpl;  // another thread was first
  lru_.push_front(Entry{key, t});
  index_[key] = lru_.begin();
  while (lru_.size() > capacity_) {
    // Must precede pop_back, which destroys the key.
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
  return std::shared_ptr<const Template>(t);
}

}  // namespace service::tmpl
