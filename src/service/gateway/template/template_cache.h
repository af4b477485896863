#pragma once
// Parsed templates kept for reuse: a render that finds the same name, text,
// function map and mode again skips parsing and escaping. Parsing is
// deterministic and a parsed Template never changes, so outputs and errors
// are exactly those of a fresh parse. Thread-safe; holds at most `capacity`
// templates and drops the least recently used.
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "service/gateway/template/template.h"

namespace service::tmpl {

class TemplateCache {
 public:
  explicit TemplateCache(size_t capacity = 256) : capacity_(capacity) {}

  // The parsed template, or the parse error (errors are not kept).
  Result<std::shared_ptr<const Template>> Get(std::string_view name, std::string_view text, const FuncMap& funcs,
                                              Mode mode = Mode::Html);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Template> tmpl;
  };
  size_t capacity_;
  std::mutex mu_;
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace service::tmpl
