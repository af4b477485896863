#pragma once
// The families of the function library; each adds its functions to the map.
#include "service/gateway/template/func.h"

namespace service::tmpl::funcs {

void AddStringFuncs(FuncMap& m);
void AddConversionFuncs(FuncMap& m);
void AddMathFuncs(FuncMap& m);
void AddListFuncs(FuncMap& m);
void AddDictFuncs(FuncMap& m);
void AddDateFuncs(FuncMap& m);
void AddEncodingFuncs(FuncMap& m);
void AddCryptoFuncs(FuncMap& m);
void AddRegexFuncs(FuncMap& m);
void AddPathFuncs(FuncMap& m);
void AddReflectFuncs(FuncMap& m);
void AddSystemFuncs(FuncMap& m);
void AddSemverFuncs(FuncMap& m);

}  // namespace service::tmpl::funcs
