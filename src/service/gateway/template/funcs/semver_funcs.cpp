// Semantic version functions.
#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/semver.h"
#include "service/gateway/template/funcs/support.h"

namespace service::tmpl::funcs {
namespace {

// A version as templates see it: a pointer to a record whose fields are the
// version's parts and which prints as the normalised version text.
TValue VersionValue(const semver::Version& v) {
  auto r = std::make_shared<Record>();
  r->type_name = "semver.Version";
  r->fields = {{"Major", TValue::Int64(v.major)},
               {"Minor", TValue::Int64(v.minor)},
               {"Patch", TValue::Int64(v.patch)},
               {"Prerelease", TValue::String(v.prerelease)},
               {"Metadata", TValue::String(v.metadata)},
               {"Original", TValue::String(v.original)}};
  r->text = v.String();
  return TValue::Pointer(TValue::FromRecord(std::move(r)));
}

}  // namespace

void AddSemverFuncs(FuncMap& m) {
  using P = Param;
  Add(m, "semver", {P::String}, false, [](Args a) -> Result<TValue> {
    auto v = semver::Parse(a[0].as_string());
    if (!v.ok()) return v.error();
    return VersionValue(*v);
  });
  Add(m, "semverCompare", {P::String, P::String}, false, [](Args a) -> Result<TValue> {
    auto v = semver::Parse(a[1].as_string());
    if (!v.ok()) {
      // A bad constraint is reported before a bad version.
      auto c = semver::Satisfies(a[0].as_string(), semver::Version{});
      return c.ok() ? v.error() : c.error();
    }
    auto ok = semver::Satisfies(a[0].as_string(), *v);
    if (!ok.ok()) return ok.error();
    return TValue::Bool(*ok);
  });
}

}  // namespace service::tmpl::funcs
