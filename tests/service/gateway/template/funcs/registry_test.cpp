// The library offers exactly the documented 150 names.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service/gateway/template/funcs/sprig.h"

namespace service::tmpl::funcs {
namespace {

TEST(SprigFuncs, OffersExactlyTheDocumentedNames) {
  const std::set<std::string> expected = {
      "hello", "date", "date_in_zone", "date_modify", "now", "htmlDate", "htmlDateInZone", "dateInZone",
      "dateModify", "ago", "toDate", "unixEpoch", "abbrev", "abbrevboth", "trunc", "trim", "upper", "lower",
      "title", "untitle", "substr", "repeat", "trimall", "trimAll", "trimSuffix", "trimPrefix", "nospace",
      "initials", "randAlphaNum", "randAlpha", "randAscii", "randNumeric", "swapcase", "shuffle", "snakecase",
      "camelcase", "kebabcase", "wrap", "wrapWith", "contains", "hasPrefix", "hasSuffix", "quote", "squote", "cat",
      "indent", "nindent", "replace", "plural", "sha1sum", "sha256sum", "adler32sum", "toString", "atoi", "int64",
      "int", "float64", "toDecimal", "split", "splitList", "splitn", "toStrings", "until", "untilStep", "add1",
      "add", "sub", "div", "mod", "mul", "biggest", "max", "min", "ceil", "floor", "round", "join", "sortAlpha",
      "default", "empty", "coalesce", "compact", "deepCopy", "toJson", "toPrettyJson", "ternary", "typeOf",
      "typeIs", "typeIsLike", "kindOf", "kindIs", "deepEqual", "env", "expandenv", "getHostByName", "base", "dir",
      "clean", "ext", "isAbs", "b64enc", "b64dec", "b32enc", "b32dec", "tuple", "list", "dict", "set", "unset",
      "hasKey", "pluck", "keys", "pick", "omit", "merge", "mergeOverwrite", "values", "append", "push", "prepend",
      "first", "rest", "last", "initial", "reverse", "uniq", "without", "has", "slice", "concat", "genPrivateKey",
      "derivePassword", "buildCustomCert", "genCA", "genSelfSignedCert", "genSignedCert", "encryptAES",
      "decryptAES", "uuidv4", "semver", "semverCompare", "fail", "regexMatch", "regexFindAll", "regexFind",
      "regexReplaceAll", "regexReplaceAllLiteral", "regexSplit", "urlParse", "urlJoin"};
  ASSERT_EQ(expected.size(), 150u);
  std::set<std::string> actual;
  for (const auto& [name, fn] : SprigFuncs()) {
    actual.insert(name);
    EXPECT_TRUE(static_cast<bool>(fn.call)) << name;
  }
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace service::tmpl::funcs
