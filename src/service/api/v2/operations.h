/*
 * Describes each resource operation once, in a macro list, and expands that list twice: into the
 * enumerators of Op and into the rows of kOperations. Both expansions follow the order of the
 * list, so an Op value is also the index of its row, and OperationOf is a plain array access.
 * Client::Call takes the row it gets there to choose the HTTP method, fill the path, address the
 * service and decide which parameters go out. A new operation therefore starts as one new line in
 * the list, with the size check below it raised to match.
 */
#pragma once
// The one table of the platform's resource operations: every operation's
// method, path format, owning service and what it sends. The Client methods of
// the same names are thin calls into it.
#include <array>
#include <cstddef>
#include <string_view>

#include "service/api/v2/services.h"

namespace service::api::v2 {

// The second column of the list must be one of these names, since the row macro pastes it after
// "Method::". A new enumerator also needs a case in MethodName and in the switch of Client::Call.
enum class Method { Get, Post, Put, Patch, Delete };

// Turns the enumerator into the upper-case method word used in HTTP requests.
constexpr std::string_view MethodName(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when an enumerator has no case.
  return "GET";
}

// One row of the table. The members are initialised by position from the macro arguments, so their
// order here must stay the same as in SVC_API_V2_ROW. The text members are views of string
// literals, which live as long as the program, so copying a row is cheap and leaves nothing
// dangling.
struct Operation {
  // The spelling of the enumerator, made from the same macro argument with "#name", so the two
  // cannot drift apart.
  std::string_view name;
  Method method;
  // Holds no leading slash and between zero and two placeholders: "core/ext/%s/%s" takes two
  // arguments, "core/model" none. The number passed by the caller has to match, as FormatPath does
  // not report a difference.
  std::string_view path;  // "%s" for each text argument, in order
  // Selects the service whose address the path is joined to.
  Service service;
  // Set only on Get rows; Post, Put and Patch rows send their content as the body instead.
  bool query;    // sends the JSON text of its query as the parameter "query"
  // Set on every Warning row and on no other. Even then Client::Call adds the parameter only when
  // the caller supplied a value.
  bool archive;  // sends "archive" = "true" / "false"
};

// The operations, in the order of the enum below.
#define SVC_API_V2_OPERATIONS(X)                                              \
  X(GetLatest, Get, "core/data/latest", Core, true, false)                    \
  X(PostLatest, Post, "core/data/latest", Core, false, false)                 \
  X(GetQuery, Get, "core/data/query", Core, true, false)                      \
  X(PostQuery, Post, "core/data/query", Core, false, false)                   \
  X(ChangeCommand, Post, "driver/driver/%s/command", Driver, false, false)    \
  X(FindExtQuery, Get, "core/ext/%s", Core, true, false)                      \
  X(SaveExt, Post, "core/ext/%s", Core, false, false)                         \
  X(SaveManyExt, Post, "core/ext/%s/many", Core, false, false)                \
  X(FindExtById, Get, "core/ext/%s/%s", Core, false, false)                   \
  X(DelExtById, Delete, "core/ext/%s/%s", Core, false, false)                 \
  X(UpdateExtById, Patch, "core/ext/%s/%s", Core, false, false)               \
  X(ReplaceExtById, Put, "core/ext/%s/%s", Core, false, false)                \
  X(FindEventQuery, Get, "event/event", Event, true, false)                   \
  X(FindEventById, Get, "event/event/%s", Event, false, false)                \
  X(SaveEvent, Post, "event/event", Event, false, false)                      \
  X(DelEventById, Delete, "event/event/%s", Event, false, false)             \
  X(UpdateEventById, Patch, "event/event/%s", Event, false, false)           \
  X(ReplaceEventById, Put, "event/event/%s", Event, false, false)            \
  X(FindHandlerQuery, Get, "event/eventHandler", Event, true, false)          \
  X(FindHandlerById, Get, "event/eventHandler/%s", Event, false, false)       \
  X(SaveHandler, Post, "event/eventHandler", Event, false, false)             \
  X(DelHandlerById, Delete, "event/eventHandler/%s", Event, false, false)    \
  X(UpdateHandlerById, Patch, "event/eventHandler/%s", Event, false, false)  \
  X(ReplaceHandlerById, Put, "event/eventHandler/%s", Event, false, false)   \
  X(FindModelQuery, Get, "core/model", Core, true, false)                     \
  X(FindModelById, Get, "core/model/%s", Core, false, false)                  \
  X(SaveModel, Post, "core/model", Core, false, false)                        \
  X(DelModelById, Delete, "core/model/%s", Core, false, false)               \
  X(UpdateModelById, Patch, "core/model/%s", Core, false, false)             \
  X(ReplaceModelById, Put, "core/model/%s", Core, false, false)              \
  X(FindNodeQuery, Get, "core/node", Core, true, false)                       \
  X(FindNodeById, Get, "core/node/%s", Core, false, false)                    \
  X(FindTagsById, Get, "core/node/tag/%s", Core, false, false)                \
  X(SaveNode, Post, "core/node", Core, false, false)                          \
  X(DelNodeById, Delete, "core/node/%s", Core, false, false)                 \
  X(UpdateNodeById, Patch, "core/node/%s", Core, false, false)               \
  X(ReplaceNodeById, Put, "core/node/%s", Core, false, false)                \
  X(FindSettingQuery, Get, "core/setting", Core, true, false)                 \
  X(FindSettingById, Get, "core/setting/%s", Core, false, false)              \
  X(SaveSetting, Post, "core/setting", Core, false, false)                    \
  X(DelSettingById, Delete, "core/setting/%s", Core, false, false)           \
  X(UpdateSettingById, Patch, "core/setting/%s", Core, false, false)         \
  X(ReplaceSettingById, Put, "core/setting/%s", Core, false, false)          \
  X(FindTableQuery, Get, "core/table", Core, true, false)                     \
  X(FindTableById, Get, "core/table/%s", Core, false, false)                  \
  X(SaveTable, Post, "core/table", Core, false, false)                        \
  X(DelTableById, Delete, "core/table/%s", Core, false, false)               \
  X(UpdateTableById, Patch, "core/table/%s", Core, false, false)             \
  X(ReplaceTableById, Put, "core/table/%s", Core, false, false)              \
  X(FindUserQuery, Get, "core/user", Core, true, false)                       \
  X(FindUserById, Get, "core/user/%s", Core, false, false)                    \
  X(SaveUser, Post, "core/user", Core, false, false)                          \
  X(DelUserById, Delete, "core/user/%s", Core, false, false)                 \
  X(UpdateUserById, Patch, "core/user/%s", Core, false, false)               \
  X(ReplaceUserById, Put, "core/user/%s", Core, false, false)                \
  X(FindWarnQuery, Get, "warning/warning", Warning, true, true)               \
  X(FindWarnById, Get, "warning/warning/%s", Warning, false, true)            \
  X(SaveWarn, Post, "warning/warning", Warning, false, true)                  \
  X(DelWarnById, Delete, "warning/warning/%s", Warning, false, true)         \
  X(UpdateWarnById, Patch, "warning/warning/%s", Warning, false, true)       \
  X(ReplaceWarnById, Put, "warning/warning/%s", Warning, false, true)        \
  X(DriverConfig, Get, "driver/driver/%s/%s/config", Driver, false, false)    \
  X(FindGatewayQuery, Get, "gateway/gateway", Gateway, true, false)           \
  X(FindGatewayById, Get, "gateway/gateway/%s", Gateway, false, false)        \
  X(FindGatewayByType, Get, "gateway/gateway/type/%s", Gateway, false, false) \
  X(SaveGateway, Post, "gateway/gateway", Gateway, false, false)              \
  X(DelGatewayById, Delete, "gateway/gateway/%s", Gateway, false, false)     \
  X(UpdateGatewayById, Patch, "gateway/gateway/%s", Gateway, false, false)   \
  X(ReplaceGatewayById, Put, "gateway/gateway/%s", Gateway, false, false)    \
  X(FindLogQuery, Get, "core/log", Core, true, false)                         \
  X(FindLogById, Get, "core/log/%s", Core, false, false)                      \
  X(SaveLog, Post, "core/log", Core, false, false)                            \
  X(DelLogById, Delete, "core/log/%s", Core, false, false)                   \
  X(UpdateLogById, Patch, "core/log/%s", Core, false, false)                 \
  X(ReplaceLogById, Put, "core/log/%s", Core, false, false)

// The values start at 0 and rise by one per line of the list: GetLatest is 0, PostLatest 1,
// GetQuery 2. Giving an enumerator an explicit value would break the match with the array index.
// Inserting a line shifts the later numbers, so they are not suited to being stored.
enum class Op : std::size_t {
// Keeps only the name and drops the other five columns; the macro is undefined right after use, as
// it serves this one expansion.
#define SVC_API_V2_ENUM(name, method, path, service, query, archive) name,
  SVC_API_V2_OPERATIONS(SVC_API_V2_ENUM)
#undef SVC_API_V2_ENUM
};

// Element type and length are deduced from the rows, so the length follows the list by itself. As
// an inline constexpr variable the table is one object shared by all sources that include the
// header, built at compile time.
inline constexpr std::array kOperations = {
#define SVC_API_V2_ROW(name, method, path, service, query, archive) \
  Operation{#name, Method::method, path, Service::service, query, archive},
    SVC_API_V2_OPERATIONS(SVC_API_V2_ROW)
#undef SVC_API_V2_ROW
};
// Stops the build when a line is added or lost by accident; change the number together with the
// list.
static_assert(kOperations.size() == 75);

// The returned reference stays valid for the whole run, because the table is static. The index is
// not checked, so op must be a real enumerator and not a number cast to Op. For example,
// ChangeCommand has the value 4 and yields the fifth row, "driver/driver/%s/command".
constexpr const Operation& OperationOf(Op op) { return kOperations[static_cast<std::size_t>(op)]; }

}  // namespace service::api::v2
