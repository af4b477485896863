#pragma once
// The platform API client: the five request operations, on which every
// resource operation of the platform's REST API rests, and those operations.
//
// A result is handed over as a DecodeTarget* that refers to the caller's value
// (see target.h); nullptr is allowed and means the reply is parsed and dropped.
// Errors are values: a transport failure comes back unchanged, a status other
// than 200-204 as an error whose text is the trimmed reply body. Nothing here
// logs except the token exchange.
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/v2/body.h"
#include "service/api/v2/operations.h"
#include "service/api/v2/records.h"
#include "service/api/v2/services.h"
#include "service/api/v2/target.h"
#include "service/api/v2/transport.h"
#include "service/api/v2/url.h"
#include "service/base/error.h"
#include "service/base/value.h"
#include "service/model/data.h"

namespace service::api::v2 {

class Client {
 public:
  virtual ~Client() = default;

  // One request each, sent once. In API-gateway mode the token is checked
  // (and renewed under the client's lock) first.
  virtual Error Get(const Url& url, DecodeTarget* result) = 0;
  virtual Error Delete(const Url& url, DecodeTarget* result) = 0;
  virtual Error Post(const Url& url, const Body& data, DecodeTarget* result) = 0;
  virtual Error Put(const Url& url, const Body& data, DecodeTarget* result) = 0;
  virtual Error Patch(const Url& url, const Body& data, DecodeTarget* result) = 0;

  // The address of a path owned by a service: the API gateway in API-gateway
  // mode, else the service's in-network host (port 9000).
  virtual Url Address(Service service, std::string path, std::string raw_query) const = 0;

  // Data queries (core service).
  Result<model::RealTimeDataList> GetLatest(const Value& query) {
    return Latest(Op::GetLatest, query);
  }
  Result<model::RealTimeDataList> PostLatest(const Value& query) {
    return Latest(Op::PostLatest, query);
  }
  // No record (nullopt) when the reply body is the JSON null.
  Result<std::optional<QueryData>> GetQuery(const Value& query) {
    return Query(Op::GetQuery, query);
  }
  Result<std::optional<QueryData>> PostQuery(const Value& query) {
    return Query(Op::PostQuery, query);
  }

  // Driver commands; the result may be absent (the reply is then parsed and dropped).
  Error ChangeCommand(std::string_view id, const Body& data, DecodeTarget* result = nullptr) {
    return Call(Op::ChangeCommand, {.path = {id}, .data = &data}, result);
  }
  // The raw reply bytes of a driver's configuration: 60-second limit, no token.
  virtual Result<std::string> DriverConfig(std::string_view driverId,
                                           std::string_view serviceId) = 0;

  // Extension tables.
  Error FindExtQuery(std::string_view tableName, const Value& query, DecodeTarget* result) {
    return Call(Op::FindExtQuery, {.path = {tableName}, .query = &query}, result);
  }
  Error SaveExt(std::string_view tableName, const Body& data, DecodeTarget* result) {
    return Call(Op::SaveExt, {.path = {tableName}, .data = &data}, result);
  }
  Error SaveManyExt(std::string_view tableName, const Body& data, DecodeTarget* result) {
    return Call(Op::SaveManyExt, {.path = {tableName}, .data = &data}, result);
  }
  Error FindExtById(std::string_view tableName, std::string_view id, DecodeTarget* result) {
    return Call(Op::FindExtById, {.path = {tableName, id}}, result);
  }
  Error DelExtById(std::string_view tableName, std::string_view id, DecodeTarget* result) {
    return Call(Op::DelExtById, {.path = {tableName, id}}, result);
  }
  Error UpdateExtById(std::string_view tableName, std::string_view id, const Body& data,
                      DecodeTarget* result) {
    return Call(Op::UpdateExtById, {.path = {tableName, id}, .data = &data}, result);
  }
  Error ReplaceExtById(std::string_view tableName, std::string_view id, const Body& data,
                       DecodeTarget* result) {
    return Call(Op::ReplaceExtById, {.path = {tableName, id}, .data = &data}, result);
  }

  // Events.
  Error FindEventQuery(const Value& query, DecodeTarget* result) {
    return Call(Op::FindEventQuery, {.query = &query}, result);
  }
  Error FindEventById(std::string_view id, DecodeTarget* result) {
    return Call(Op::FindEventById, {.path = {id}}, result);
  }
  Error SaveEvent(const Body& data, DecodeTarget* result) {
    return Call(Op::SaveEvent, {.data = &data}, result);
  }
  Error DelEventById(std::string_view id, DecodeTarget* result) {
    return Call(Op::DelEventById, {.path = {id}}, result);
  }
  Error UpdateEventById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::UpdateEventById, {.path = {id}, .data = &data}, result);
  }
  Error ReplaceEventById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::ReplaceEventById, {.path = {id}, .data = &data}, result);
  }

  // Event handlers.
  Error FindHandlerQuery(const Value& query, DecodeTarget* result) {
    return Call(Op::FindHandlerQuery, {.query = &query}, result);
  }
  Error FindHandlerById(std::string_view id, DecodeTarget* result) {
    return Call(Op::FindHandlerById, {.path = {id}}, result);
  }
  Error SaveHandler(const Body& data, DecodeTarget* result) {
    return Call(Op::SaveHandler, {.data = &data}, result);
  }
  Error DelHandlerById(std::string_view id, DecodeTarget* result) {
    return Call(Op::DelHandlerById, {.path = {id}}, result);
  }
  Error UpdateHandlerById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::UpdateHandlerById, {.path = {id}, .data = &data}, result);
  }
  Error ReplaceHandlerById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::ReplaceHandlerById, {.path = {id}, .data = &data}, result);
  }

  // Models.
  Error FindModelQuery(const Value& query, DecodeTarget* result) {
    return Call(Op::FindModelQuery, {.query = &query}, result);
  }
  Error FindModelById(std::string_view id, DecodeTarget* result) {
    return Call(Op::FindModelById, {.path = {id}}, result);
  }
  Error SaveModel(const Body& data, DecodeTarget* result) {
    return Call(Op::SaveModel, {.data = &data}, result);
  }
  Error DelModelById(std::string_view id, DecodeTarget* result) {
    return Call(Op::DelModelById, {.path = {id}}, result);
  }
  Error UpdateModelById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::UpdateModelById, {.path = {id}, .data = &data}, result);
  }
  Error ReplaceModelById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::ReplaceModelById, {.path = {id}, .data = &data}, result);
  }

  // Nodes and their tags.
  Error FindNodeQuery(const Value& query, DecodeTarget* result) {
    return Call(Op::FindNodeQuery, {.query = &query}, result);
  }
  Error FindNodeById(std::string_view id, DecodeTarget* result) {
    return Call(Op::FindNodeById, {.path = {id}}, result);
  }
  Error FindTagsById(std::string_view id, DecodeTarget* result) {
    return Call(Op::FindTagsById, {.path = {id}}, result);
  }
  Error SaveNode(const Body& data, DecodeTarget* result) {
    return Call(Op::SaveNode, {.data = &data}, result);
  }
  Error DelNodeById(std::string_view id, DecodeTarget* result) {
    return Call(Op::DelNodeById, {.path = {id}}, result);
  }
  Error UpdateNodeById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::UpdateNodeById, {.path = {id}, .data = &data}, result);
  }
  Error ReplaceNodeById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::ReplaceNodeById, {.path = {id}, .data = &data}, result);
  }

  // Settings.
  Error FindSettingQuery(const Value& query, DecodeTarget* result) {
    return Call(Op::FindSettingQuery, {.query = &query}, result);
  }
  Error FindSettingById(std::string_view id, DecodeTarget* result) {
    return Call(Op::FindSettingById, {.path = {id}}, result);
  }
  Error SaveSetting(const Body& data, DecodeTarget* result) {
    return Call(Op::SaveSetting, {.data = &data}, result);
  }
  Error DelSettingById(std::string_view id, DecodeTarget* result) {
    return Call(Op::DelSettingById, {.path = {id}}, result);
  }
  Error UpdateSettingById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::UpdateSettingById, {.path = {id}, .data = &data}, result);
  }
  Error ReplaceSettingById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::ReplaceSettingById, {.path = {id}, .data = &data}, result);
  }

  // Tables.
  Error FindTableQuery(const Value& query, DecodeTarget* result) {
    return Call(Op::FindTableQuery, {.query = &query}, result);
  }
  Error FindTableById(std::string_view id, DecodeTarget* result) {
    return Call(Op::FindTableById, {.path = {id}}, result);
  }
  Error SaveTable(const Body& data, DecodeTarget* result) {
    return Call(Op::SaveTable, {.data = &data}, result);
  }
  Error DelTableById(std::string_view id, DecodeTarget* result) {
    return Call(Op::DelTableById, {.path = {id}}, result);
  }
  Error UpdateTableById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::UpdateTableById, {.path = {id}, .data = &data}, result);
  }
  Error ReplaceTableById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::ReplaceTableById, {.path = {id}, .data = &data}, result);
  }

  // Users.
  Error FindUserQuery(const Value& query, DecodeTarget* result) {
    return Call(Op::FindUserQuery, {.query = &query}, result);
  }
  Error FindUserById(std::string_view id, DecodeTarget* result) {
    return Call(Op::FindUserById, {.path = {id}}, result);
  }
  Error SaveUser(const Body& data, DecodeTarget* result) {
    return Call(Op::SaveUser, {.data = &data}, result);
  }
  Error DelUserById(std::string_view id, DecodeTarget* result) {
    return Call(Op::DelUserById, {.path = {id}}, result);
  }
  Error UpdateUserById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::UpdateUserById, {.path = {id}, .data = &data}, result);
  }
  Error ReplaceUserById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::ReplaceUserById, {.path = {id}, .data = &data}, result);
  }

  // Warnings: "archive" selects the archived warnings.
  Error FindWarnQuery(bool archive, const Value& query, DecodeTarget* result) {
    return Call(Op::FindWarnQuery, {.query = &query, .archive = archive}, result);
  }
  Error FindWarnById(std::string_view id, bool archive, DecodeTarget* result) {
    return Call(Op::FindWarnById, {.path = {id}, .archive = archive}, result);
  }
  Error SaveWarn(const Body& data, bool archive, DecodeTarget* result) {
    return Call(Op::SaveWarn, {.data = &data, .archive = archive}, result);
  }
  Error DelWarnById(std::string_view id, bool archive, DecodeTarget* result) {
    return Call(Op::DelWarnById, {.path = {id}, .archive = archive}, result);
  }
  Error UpdateWarnById(std::string_view id, bool archive, const Body& data, DecodeTarget* result) {
    return Call(Op::UpdateWarnById, {.path = {id}, .data = &data, .archive = archive}, result);
  }
  Error ReplaceWarnById(std::string_view id, bool archive, const Body& data, DecodeTarget* result) {
    return Call(Op::ReplaceWarnById, {.path = {id}, .data = &data, .archive = archive}, result);
  }

  // Gateways.
  Error FindGatewayQuery(const Value& query, DecodeTarget* result) {
    return Call(Op::FindGatewayQuery, {.query = &query}, result);
  }
  Error FindGatewayById(std::string_view id, DecodeTarget* result) {
    return Call(Op::FindGatewayById, {.path = {id}}, result);
  }
  // Virtual so that the gateway engine's tests can stand in for the platform.
  virtual Error FindGatewayByType(std::string_view typeName, DecodeTarget* result) {
    return Call(Op::FindGatewayByType, {.path = {typeName}}, result);
  }
  Error SaveGateway(const Body& data, DecodeTarget* result) {
    return Call(Op::SaveGateway, {.data = &data}, result);
  }
  Error DelGatewayById(std::string_view id, DecodeTarget* result) {
    return Call(Op::DelGatewayById, {.path = {id}}, result);
  }
  Error UpdateGatewayById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::UpdateGatewayById, {.path = {id}, .data = &data}, result);
  }
  Error ReplaceGatewayById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::ReplaceGatewayById, {.path = {id}, .data = &data}, result);
  }

  // Logs.
  Error FindLogQuery(const Value& query, DecodeTarget* result) {
    return Call(Op::FindLogQuery, {.query = &query}, result);
  }
  Error FindLogById(std::string_view id, DecodeTarget* result) {
    return Call(Op::FindLogById, {.path = {id}}, result);
  }
  Error SaveLog(const Body& data, DecodeTarget* result) {
    return Call(Op::SaveLog, {.data = &data}, result);
  }
  Error DelLogById(std::string_view id, DecodeTarget* result) {
    return Call(Op::DelLogById, {.path = {id}}, result);
  }
  Error UpdateLogById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::UpdateLogById, {.path = {id}, .data = &data}, result);
  }
  Error ReplaceLogById(std::string_view id, const Body& data, DecodeTarget* result) {
    return Call(Op::ReplaceLogById, {.path = {id}, .data = &data}, result);
  }

 protected:
  // What one resource operation sends beside its table row.
  struct CallArgs {
    std::vector<std::string_view> path = {};     // the "%s" arguments, in order
    const Value* query = nullptr;                // sent as JSON in "query" (or as the body)
    const Body* data = nullptr;                  // the body of POST, PUT and PATCH
    std::optional<bool> archive = std::nullopt;  // the warning operations' "archive"
  };
  // Builds the address from the operation's row and runs its request.
  Error Call(Op op, const CallArgs& args, DecodeTarget* result);
  Result<model::RealTimeDataList> Latest(Op op, const Value& query);
  Result<std::optional<QueryData>> Query(Op op, const Value& query);
};

// Builds the path of an operation: each "%s" replaced by the next argument,
// unchanged (the address escapes it).
std::string FormatPath(std::string_view format, const std::vector<std::string_view>& args);

// A client from the platform-gateway settings as they are now (service/traefik).
// It makes no request and cannot fail. The transport defaults to libcurl.
std::shared_ptr<Client> NewClient();
std::shared_ptr<Client> NewClient(std::shared_ptr<Transport> transport);

// The process-wide client, made by the service application at start-up.
void SetCli(std::shared_ptr<Client> client);
std::shared_ptr<Client> Cli();

}  // namespace service::api::v2
