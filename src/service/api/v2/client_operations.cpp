// The resource operations: every one is a row of the operations table run
// through Call.
#include "service/api/v2/client.h"
#include "service/json/json.h"

namespace service::api::v2 {

// Fills each "%s" from left to right with the next argument, as given; inserted text is not
// scanned again. "core/ext/%s/%s" with {"a", "b"} gives "core/ext/a/b". With {"a"} alone the
// second "%s" stays in the path as text, and surplus arguments are ignored.
std::string FormatPath(std::string_view format, const std::vector<std::string_view>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next < args.size()) {
      out.append(args[next++]);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

// The table row decides what is sent: a query or archive value passed to an operation whose row
// lacks that flag is dropped without an error.
Error Client::Call(Op op, const CallArgs& args, DecodeTarget* result) {
  const Operation& row = OperationOf(op);
  QueryPairs pairs;
  if (row.query && args.query != nullptr) pairs.emplace_back("query", json::Encode(*args.query));
  if (row.archive && args.archive) pairs.emplace_back("archive", *args.archive ? "true" : "false");
  const Url url =
      Address(row.service, FormatPath(row.path, args.path), EncodeQuery(std::move(pairs)));
  // Gives the reference below something to bind to when the caller passed no data; being static,
  // it outlives every call.
  static const Body kNoBody;
  const Body& data = args.data != nullptr ? *args.data : kNoBody;
  switch (row.method) {
    case Method::Get:
      return Get(url, result);
    case Method::Delete:
      return Delete(url, result);
    case Method::Post:
      return Post(url, data, result);
    case Method::Put:
      return Put(url, data, result);
    case Method::Patch:
      return Patch(url, data, result);
  }
  return Error("unknown request method");
}

// The target writes into points, so points is read only after Call has returned without an error.
Result<model::RealTimeDataList> Client::Latest(Op op, const Value& query) {
  model::RealTimeDataList points;
  RecordTarget<model::RealTimeDataList> target(points, DecodeRealTimeDataList);
  const Body body(query);
  // One query value serves both forms: a Post row carries it in the body, other rows in the URL.
  const bool in_body = OperationOf(op).method == Method::Post;
  Error err = in_body ? Call(op, {.data = &body}, &target) : Call(op, {.query = &query}, &target);
  if (err) return err;
  return points;
}

// An empty optional means the reply was JSON null; otherwise the decoded answer is returned.
Result<std::optional<QueryData>> Client::Query(Op op, const Value& query) {
  std::optional<QueryData> answer = QueryData{};
  TextDecodeTarget target([&answer](std::string_view json_body) {
    auto parsed = ParseBody(json_body);
    if (!parsed) return parsed.error();
    if (parsed->is_null()) {
      answer.reset();
      return Error();
    }
    auto decoded = DecodeQueryData(*parsed);
    if (!decoded) return decoded.error();
    answer = std::move(decoded).value();
    return Error();
  });
  const Body body(query);
  const bool in_body = OperationOf(op).method == Method::Post;
  Error err = in_body ? Call(op, {.data = &body}, &target) : Call(op, {.query = &query}, &target);
  if (err) return err;
  return answer;
}

}  // namespace service::api::v2
