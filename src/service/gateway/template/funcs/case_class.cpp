#include "service/gateway/template/funcs/case_class.h"

#include <algorithm>
#include <iterator>

namespace service::tmpl::funcs::text {
namespace {

struct Run {
  char32_t first;
  CaseClass cls;
};

using C = CaseClass;
// Sorted by first code point; a run lasts up to the next one's first.
constexpr Run kRuns[] = {
#include "service/gateway/template/funcs/case_class_table.inc"
};

}  // namespace

CaseClass ClassifyForCase(char32_t r) {
  auto it = std::upper_bound(std::begin(kRuns), std::end(kRuns), r,
                             [](char32_t v, const Run& run) { return v < run.first; });
  return it == std::begin(kRuns) ? CaseClass::Symbol : std::prev(it)->cls;
}

}  // namespace service::tmpl::funcs::text
