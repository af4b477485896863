#pragma once
// The records' "%+v" text form as the platform's log lines print them:
//   {ModelID:m NodeID:n Fields:map[t1:21.5] Uid:u Time:1234 InputMap:map[]}
// Values inside take the default (%v) form: null is <nil>, a map that was
// never set is map[], map keys come sorted, lists are [a b], texts are
// written as they are, and numbers in the shortest form with an exponent when
// it is below -4 or at least 6 (1e+06, 1.5e-05, 123456).
#include <string>
#include <string_view>

#include "service/base/value.h"
#include "service/json/float_text.h"
#include "service/model/data.h"

namespace service::model {

using json::AppendGoFloat;
void AppendGoValue(std::string& out, const Value& v);
void AppendGoMap(std::string& out, const SharedMap& m);

// Writes {Name:value Name:value}: Field writes the separator and the name,
// then the caller appends the value; End closes the record.
class GoStructWriter {
 public:
  explicit GoStructWriter(std::string& out) : out_(out) { out_ += '{'; }
  std::string& Field(std::string_view name) {
    if (!first_) out_ += ' ';
    first_ = false;
    out_ += name;
    out_ += ':';
    return out_;
  }
  void End() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

void AppendGo(std::string& out, const DataMessage& m);
void AppendGo(std::string& out, const RealTimeData& d);
void AppendGo(std::string& out, const Node& n);

std::string FormatGo(const DataMessage& m);
std::string FormatGo(const RealTimeData& d);
std::string FormatGo(const RealTimeDataList& list);  // [{...} {...}]
std::string FormatGo(const Node& n);

}  // namespace service::model
