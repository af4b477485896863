#pragma once
// Slash-separated path operations (lexical only; the file system is never read).
#include <string>
#include <string_view>

namespace service::tmpl::funcs::paths {

// The shortest equivalent path: "." and ".." resolved, repeated slashes and
// trailing slashes removed; "" becomes ".".
std::string Clean(std::string_view p);
// The last element ("/a/b/" -> "b", "" -> ".", "///" -> "/").
std::string Base(std::string_view p);
// All but the last element, cleaned ("/a/b" -> "/a", "a" -> ".").
std::string Dir(std::string_view p);
// The extension of the last element, with its dot ("a/b.tar.gz" -> ".gz").
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);

}  // namespace service::tmpl::funcs::paths
