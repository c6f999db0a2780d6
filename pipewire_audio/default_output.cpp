#include "pipewire_audio/default_output.h"

#include "contract/korvane_contract.h"

#include <nlohmann/json.hpp>

namespace korvane::pipewire_audio {

using namespace platform::audio;

namespace {

// The session manager switches once it has set up the sink: that took over 5 s on a loaded machine.
constexpr double kDefaultOutputSeconds = 12.0;
constexpr const char* kConfiguredSinkKey = "default.configured.audio.sink";
constexpr const char* kJSONType = "Spa:String:JSON";

}  // namespace

OSStatus DefaultOutput::failure() const {
    return connection_.connected() ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
}

OSStatus DefaultOutput::set(const std::string& name) {
    const Graph& graph = connection_.graph();
    const std::string korvane(contract::kDeviceUID);
    if (name == korvane) return driver_.takeLease(kDefaultOutputSeconds);
    if (!driver_.holdsLease()) return choose(name, false);

    const std::string replaced = driver_.leaseEffective();
    if (const OSStatus returned = driver_.returnLease(kDefaultOutputSeconds); returned != kAudioHardwareNoError)
        return returned;
    const auto shown = [&] { return graph.defaultSink == name; };
    if (name == replaced)
        return connection_.awaitAnswer(connection_.metadataObject("default"), shown, kDefaultOutputSeconds) ==
                       GraphConnection::Answer::shown
                   ? kAudioHardwareNoError
                   : failure();
    // The put-back is to show before it is kept as the user's value.
    const auto putBack = [&] { return !graph.configuredSink || nameInJSON(*graph.configuredSink) != korvane; };
    if (connection_.awaitAnswer(connection_.metadataObject("default"), putBack, kDefaultOutputSeconds) !=
        GraphConnection::Answer::shown)
        return failure();
    return choose(name, true);
}

OSStatus DefaultOutput::choose(const std::string& name, bool currentOnly) {
    const Graph& graph = connection_.graph();
    const auto configuredName = [&] {
        return graph.configuredSink ? nameInJSON(*graph.configuredSink) : std::optional<std::string>();
    };
    if (graph.defaultSink == name && (currentOnly || !graph.configuredSink || configuredName() == name))
        return kAudioHardwareNoError;
    const std::optional<std::string> before = graph.configuredSink;
    // The session manager acts on a change of the value: when it already names the output (the
    // sink was made anew, and the session has not chosen it again), the same name is written
    // spelt another way.
    std::string named = nlohmann::json{{"name", name}}.dump();
    if (graph.configuredSink == named) named = "{ \"name\": " + nlohmann::json(name).dump() + " }";
    if (!connection_.setMetadata("default", PW_ID_CORE, kConfiguredSinkKey, kJSONType, named.c_str()) ||
        connection_.awaitAnswer(connection_.metadataObject("default"), [&] { return graph.defaultSink == name; },
                                kDefaultOutputSeconds) != GraphConnection::Answer::shown)
        return failure();
    // Taking the key away leaves the session's choice as it is.
    if (currentOnly &&
        (!connection_.setMetadata("default", PW_ID_CORE, kConfiguredSinkKey, before ? kJSONType : nullptr,
                                  before ? before->c_str() : nullptr) ||
         !connection_.roundTrip()))
        return failure();
    return kAudioHardwareNoError;
}

}  // namespace korvane::pipewire_audio
