/*
 * Makes a named sink the platform's default output and waits until the graph shows it. KORVANE's
 * own sink is made default only through the driver's lease. Any other name, while no lease of ours
 * is held, is written as the configured sink. While our lease is held, the lease is returned
 * first. Then either the driver's put-back is awaited, or the put-back is awaited and the name is
 * made current only. Every wait is bounded by kDefaultOutputSeconds, and a missing answer becomes
 * failure().
 */
#include "pipewire_audio/default_output.h"

#include "contract/korvane_contract.h"
#include "contract/session_defaults.h"

namespace korvane::pipewire_audio {

using namespace platform::audio;

namespace {

// The session manager switches once it has set up the sink: that took over 5 s on a loaded machine.
constexpr double kDefaultOutputSeconds = 12.0;
using contract::kConfiguredSinkKey;
using contract::kJSONType;
using contract::kSessionMetadataName;

}  // namespace

// answerStatus with no answer gives kAudioHardwareUnspecifiedError while connected, else
// kAudioHardwareNotRunningError.
OSStatus DefaultOutput::failure() const { return answerStatus(connection_, GraphConnection::Answer::none); }

OSStatus DefaultOutput::set(const std::string& name) {
    const Graph& graph = connection_.graph();
    const std::string korvane(contract::kDeviceUID);
    // The driver, not this process, switches to KORVANE; takeLease waits up to 12 s for that.
    if (name == korvane) return driver_.takeLease(kDefaultOutputSeconds);
    // No lease of ours: the choice is configured as a user's would be, so currentOnly is false.
    if (!driver_.holdsLease()) return choose(name, false);

    // Read before the lease is returned: once it is returned, holdsLease is false and
    // leaseEffective is empty.
    const std::string replaced = driver_.leaseEffective();
    if (const OSStatus returned = driver_.returnLease(kDefaultOutputSeconds); returned != kAudioHardwareNoError)
        return returned;
    const auto shown = [&] { return graph.defaultSink == name; };
    // Choosing the output the lease replaced: the driver's put-back already makes it default, so
    // only its showing is awaited.
    if (name == replaced)
        return connection_.awaitAnswer(connection_.metadataObject(kSessionMetadataName), shown, kDefaultOutputSeconds) ==
                       GraphConnection::Answer::shown
                   ? kAudioHardwareNoError
                   : failure();
    // The put-back is to show before it is kept as the user's value.
    const auto putBack = [&] { return !graph.configuredSink || contract::nameIn(*graph.configuredSink) != korvane; };
    // Waits until the configured value no longer names KORVANE, so that choose's `before` is the
    // user's value and not KORVANE's.
    if (connection_.awaitAnswer(connection_.metadataObject(kSessionMetadataName), putBack, kDefaultOutputSeconds) !=
        GraphConnection::Answer::shown)
        return failure();
    // Another output stands in for the one that went, so the configured value is written back
    // afterwards.
    return choose(name, true);
}

OSStatus DefaultOutput::choose(const std::string& name, bool currentOnly) {
    const Graph& graph = connection_.graph();
    const auto configuredName = [&] {
        return graph.configuredSink ? contract::nameIn(*graph.configuredSink) : std::optional<std::string>();
    };
    // Already playing: a current-only choice needs nothing more, and a full one needs the
    // configured value absent or naming it too.
    if (graph.defaultSink == name && (currentOnly || !graph.configuredSink || configuredName() == name))
        return kAudioHardwareNoError;
    // Kept so that a current-only choice can restore the configured value, or remove the key when
    // there was none.
    const std::optional<std::string> before = graph.configuredSink;
    const std::string named = contract::namingValue(name, graph.configuredSink);
    if (!connection_.setMetadata(kSessionMetadataName, PW_ID_CORE, kConfiguredSinkKey, kJSONType, named.c_str()) ||
        connection_.awaitAnswer(connection_.metadataObject(kSessionMetadataName), [&] { return graph.defaultSink == name; },
                                kDefaultOutputSeconds) != GraphConnection::Answer::shown)
        return failure();
    // Taking the key away leaves the session's choice as it is.
    if (currentOnly &&
        (!connection_.setMetadata(kSessionMetadataName, PW_ID_CORE, kConfiguredSinkKey, before ? kJSONType : nullptr,
                                  before ? before->c_str() : nullptr) ||
         !connection_.roundTrip()))
        return failure();
    return kAudioHardwareNoError;
}

}  // namespace korvane::pipewire_audio
