#pragma once
// The key table: every configuration key the service reads, with or without
// a built-in default. Environment variables that name a key (LOG.LEVEL) or a
// section (REDIS) are the service's own settings.
//
//   for (std::string_view k : Keys()) ...               // "mqtt.password", ...
//   NamesSetting("TRAEFIK.APPSECRET")                    // true
//   NamesSetting("MQTT")                                 // true: a section
//   NamesSetting("SITE_NAME")                            // false
#include <span>
#include <string_view>

namespace service::config {

// Every key, as the documentation writes it ("section.name").
std::span<const std::string_view> Keys();

// True when `name`, compared without regard to case, is a key of the table,
// a key with a default in the store, or the section of either.
bool NamesSetting(std::string_view name);

}  // namespace service::config
