// The session manager's "default" metadata as KORVANE's processes read and write it: the default
// output it shows and the configured value it switches on and remembers across logins, both JSON
// objects {"name": "<node.name>"} of type "Spa:String:JSON" (WirePlumber ignores a value without
// that type). The driver (which owns KORVANE as the default) and the backend meet it through these.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvane::contract {

inline constexpr const char* kSessionMetadataName = "default";
inline constexpr const char* kDefaultSinkKey = "default.audio.sink";
inline constexpr const char* kConfiguredSinkKey = "default.configured.audio.sink";
inline constexpr const char* kJSONType = "Spa:String:JSON";  // of every JSON value KORVANE writes

// "name" of a value such as {"name": "alsa_output.pci"}; nothing when it is not one.
inline std::optional<std::string> nameIn(std::string_view value) {
    const auto json = nlohmann::json::parse(value, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto name = json.find("name");
    if (name == json.end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

// The configured value that names `node`. The session manager acts on a change of the value, so
// when `current` already is that text (the sink was made anew and not chosen again) the same name
// is spelt another way.
inline std::string namingValue(const std::string& node, const std::optional<std::string>& current) {
    std::string named = nlohmann::json{{"name", node}}.dump();
    if (current == named) named = "{ \"name\": " + nlohmann::json(node).dump() + " }";
    return named;
}

}  // namespace korvane::contract
