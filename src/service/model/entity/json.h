#pragma once
// Decoding the entity snapshots from their JSON text, with the platform's
// matching rules (service/json/decode.h): keys matched exactly, else without
// regard to case; unknown keys skipped; a value of the wrong JSON kind fails
// the whole snapshot. The map forms (CacheM, DeptCacheM, ...) keep each
// entity as the decoded object, every member included.
//
//   auto cache = entity::DecodeCache(text);        // Result<Cache>
//   if (!cache) return cache.error().Wrap("解析结构错误:");
#include <string_view>

#include "service/base/error.h"
#include "service/model/entity/entity.h"

namespace service::model::entity {

Result<Cache> DecodeCache(std::string_view text);
Result<SharedCache> DecodeSharedCache(std::string_view text);  // what DecodeCache reads, shared
Result<CacheM> DecodeCacheM(std::string_view text);
Result<EventCache> DecodeEventCache(std::string_view text);
Result<EventHandlerCache> DecodeEventHandlerCache(std::string_view text);
Result<DeptCacheM> DecodeDeptCacheM(std::string_view text);
Result<UserCacheM> DecodeUserCacheM(std::string_view text);
Result<SettingCache> DecodeSettingCache(std::string_view text);
Result<RoleCache> DecodeRoleCache(std::string_view text);
Result<SystemVariableCache> DecodeSystemVariableCache(std::string_view text);
Result<OfflineStatusCache> DecodeOfflineStatusCache(std::string_view text);

// One record (tests, tools).
Result<Node> DecodeNode(std::string_view text);
Result<Model> DecodeModel(std::string_view text);

}  // namespace service::model::entity
