// Slash-path and URL functions.
#include "service/gateway/template/funcs/go_path.h"
#include "service/gateway/template/funcs/go_url.h"
#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/support.h"

namespace service::tmpl::funcs {
namespace {

// Fixes the return type as Result<TValue>, so the path lambdas need not state it.
Result<TValue> Text(std::string s) { return TValue::String(std::move(s)); }

// A text member of urlJoin's dictionary; a missing one is empty.
Result<std::string> Member(const TValue& d, std::string_view key) {
  auto v = d.find(key);
  // A nil value counts as missing, so a template may pass one for a part it does not have.
  if (!v || !v->valid() || v->kind() == Kind::Nil) return std::string();
  // Other kinds are refused rather than turned into text, so a number given as the host is an
  // error.
  if (v->kind() != Kind::String)
    return Error("unable to parse " + std::string(key) + " key, must be of type string, but " + v->TypeName() +
                 " found");
  return v->as_string();
}

Result<TValue> Join(const TValue& d) {
  url::Url u;
  // The two arrays run in parallel: targets[i] receives the member named keys[i], so a new part
  // must be added to both at the same position. The names match those urlParse writes, which lets
  // its result be passed to urlJoin; "hostname" is not read, as "host" already carries it.
  std::string* targets[] = {&u.scheme, &u.host, &u.path, &u.raw_query, &u.opaque, &u.fragment};
  const char* keys[] = {"scheme", "host", "path", "query", "opaque", "fragment"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    auto v = Member(d, keys[i]);
    if (!v.ok()) return v.error();
    *targets[i] = *v;
  }
  // Handled apart from the loop because the URL holds it as a username and a password, not as one
  // text.
  auto info = Member(d, "userinfo");
  if (!info.ok()) return info.error();
  if (!info->empty()) {
    // The user info must read back as such inside an authority.
    auto probe = url::Parse("proto://" + *info + "@host");
    if (!probe.ok()) return Error("unable to parse userinfo in dict: " + probe.error().text());
    u.username = probe->username;
    u.password = probe->password;
  }
  return TValue::String(u.String());
}

}  // namespace

void AddPathFuncs(FuncMap& m) {
  using P = Param;
  Add(m, "base", {P::String}, false, [](Args a) { return Text(paths::Base(a[0].as_string())); });
  Add(m, "dir", {P::String}, false, [](Args a) { return Text(paths::Dir(a[0].as_string())); });
  Add(m, "clean", {P::String}, false, [](Args a) { return Text(paths::Clean(a[0].as_string())); });
  Add(m, "ext", {P::String}, false, [](Args a) { return Text(paths::Ext(a[0].as_string())); });
  Add(m, "isAbs", {P::String}, false,
      [](Args a) -> Result<TValue> { return TValue::Bool(paths::IsAbs(a[0].as_string())); });
  Add(m, "urlParse", {P::String}, false, [](Args a) -> Result<TValue> {
    auto u = url::Parse(a[0].as_string());
    if (!u.ok()) return Error("unable to parse url: " + u.error().text());
    TMap out;
    out.emplace("scheme", TValue::String(u->scheme));
    out.emplace("host", TValue::String(u->host));
    out.emplace("hostname", TValue::String(u->Hostname()));
    out.emplace("path", TValue::String(u->path));
    out.emplace("query", TValue::String(u->raw_query));
    out.emplace("opaque", TValue::String(u->opaque));
    out.emplace("fragment", TValue::String(u->fragment));
    // Username and password go out as one text, the form urlJoin expects under the same key.
    out.emplace("userinfo", TValue::String(u->UserInfo()));
    return TValue::Map(std::move(out), kAnyType);
  });
  Add(m, "urlJoin", {P::Map}, false, [](Args a) { return Join(a[0]); });
}

}  // namespace service::tmpl::funcs
