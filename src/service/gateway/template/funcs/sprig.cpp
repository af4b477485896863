/*
 * Lets each function group register its entries into one map on the first call and hands out that
 * same map afterwards.
 */
#include "service/gateway/template/funcs/sprig.h"

#include "service/gateway/template/funcs/registry.h"

namespace service::tmpl::funcs {

const FuncMap& SprigFuncs() {
  static const FuncMap funcs = [] {
    FuncMap m;
    // Add overwrites, so a name it registers twice keeps the later function.
    AddStringFuncs(m);
    AddConversionFuncs(m);
    AddMathFuncs(m);
    AddListFuncs(m);
    AddDictFuncs(m);
    AddDateFuncs(m);
    AddEncodingFuncs(m);
    AddCryptoFuncs(m);
    AddRegexFuncs(m);
    AddPathFuncs(m);
    AddReflectFuncs(m);
    AddSystemFuncs(m);
    AddSemverFuncs(m);
    return m;
  }();
  return funcs;
}

}  // namespace service::tmpl::funcs
