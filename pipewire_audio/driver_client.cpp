#include "pipewire_audio/driver_client.h"

#include "contract/korvane_contract.h"
#include "contract/korvane_status.h"
#include "contract/session_defaults.h"

#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <nlohmann/json.hpp>

#include <array>

namespace korvane::pipewire_audio {

using namespace platform::audio;

namespace {

constexpr double kRateSeconds = 2.5;  // korvane-driver's 2 s to see the graph follow, and its answer
constexpr double kHostedDeviceSeconds = 4.0;  // the driver makes or removes a DAW device's nodes
constexpr double kLeaseAnswerSeconds = 2.0;  // the driver takes back a lease it did not show
using contract::kJSONType;

}  // namespace

OSStatus answerStatus(const GraphConnection& connection, GraphConnection::Answer answer) {
    switch (answer) {
    case GraphConnection::Answer::shown:
        return kAudioHardwareNoError;
    case GraphConnection::Answer::refused:
        return kAudioHardwareIllegalOperationError;
    case GraphConnection::Answer::none:
        break;
    }
    return connection.connected() ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
}

bool DriverClient::present() const { return connection_.hasMetadata(contract::kMetadataName); }

OSStatus DriverClient::setParam(std::uint32_t sinkNode, const char* key, double value,
                                const std::function<bool(const KorvaneSettings&)>& shown, double seconds) {
    std::array<std::uint8_t, 512> buffer;
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), std::uint32_t(buffer.size()));
    spa_pod_frame frames[2];
    spa_pod_builder_push_object(&builder, &frames[0], SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod_builder_prop(&builder, SPA_PROP_params, 0);
    spa_pod_builder_push_struct(&builder, &frames[1]);
    spa_pod_builder_string(&builder, key);
    if (std::string_view(key) == contract::kGainKey)
        spa_pod_builder_double(&builder, value);
    else
        spa_pod_builder_long(&builder, std::int64_t(value));
    spa_pod_builder_pop(&builder, &frames[1]);
    const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frames[0]));
    if (!connection_.setNodeParam(sinkNode, SPA_PARAM_Props, pod))
        return connection_.connected() ? kAudioHardwareBadDeviceError : kAudioHardwareNotRunningError;
    return answerStatus(connection_, connection_.awaitAnswer(
                                         sinkNode,
                                         [&] {
                                             const auto node = connection_.graph().nodes.find(sinkNode);
                                             return node != connection_.graph().nodes.end() && shown(node->second.korvane);
                                         },
                                         seconds));
}

// KORVANE runs at the graph's rate. The rate in effect is set at once; another is offered to the
// graph as KORVANE's preferred rate, which the graph follows only while idle and when the session
// allows the rate. The driver withdraws a preference the graph has not followed within 2 s; this
// waits a moment longer, so that its answer is the outcome: followed, or an unsupported format.
OSStatus DriverClient::setRate(std::uint32_t sinkNode, double rate, const std::function<bool()>& followed) {
    if (followed()) return kAudioHardwareNoError;
    const OSStatus status =
        setParam(sinkNode, contract::kRateKey, rate, [&](const KorvaneSettings&) { return followed(); }, kRateSeconds);
    return status == kAudioHardwareUnspecifiedError || status == kAudioHardwareIllegalOperationError
               ? kAudioDeviceUnsupportedFormatError
               : status;
}

// The driver sends its status only while someone reads it: a read renews the wish, once a second
// at most, with a new value each time (a value written again changes nothing, so says nothing).
std::optional<PropertyList> DriverClient::status(std::uint32_t sinkNode) {
    const auto now = std::chrono::steady_clock::now();
    if (statusWanted_ == 0 || now - statusWantedAt_ >= std::chrono::seconds(1)) {
        statusWantedAt_ = now;
        connection_.setMetadata(contract::kMetadataName, PW_ID_CORE, contract::kStatusWantedKey, kJSONType,
                                std::to_string(++statusWanted_).c_str());
    }
    const auto& published = connection_.graph().korvaneStatus;
    const auto found = published.find(sinkNode);
    const auto snapshot = found == published.end() ? std::nullopt : contract::parseStatus(found->second);
    if (!snapshot) return std::nullopt;
    return PropertyList(PropertyList::Array(snapshot->begin(), snapshot->end()));
}

OSStatus DriverClient::createDAWDevice(const std::string& uid, const std::string& name, const std::string& outputUID) {
    const std::string request = nlohmann::json{{"uid", uid}, {"name", name}, {"output", outputUID}}.dump();
    if (!connection_.setMetadata(contract::kMetadataName, PW_ID_CORE, contract::kDawCreateKey, kJSONType, request.c_str()))
        return kAudioHardwareNotRunningError;
    const auto answer = connection_.awaitAnswer(connection_.metadataObject(contract::kMetadataName),
                                                [&] { return connection_.graph().nodeNamed(uid) != nullptr; },
                                                kHostedDeviceSeconds);
    if (answer == GraphConnection::Answer::shown) return kAudioHardwareNoError;
    // Withdrawn, so that a driver that was only slow (stopped for a moment) does not make, after
    // the failure was told, a device nobody asked for any more: it takes the requests in order.
    const std::string withdrawal = nlohmann::json{{"uid", uid}}.dump();
    connection_.setMetadata(contract::kMetadataName, PW_ID_CORE, contract::kDawRemoveKey, kJSONType, withdrawal.c_str());
    return answerStatus(connection_, answer);
}

OSStatus DriverClient::removeDAWDevice(const std::string& uid) {
    const std::string request = nlohmann::json{{"uid", uid}}.dump();
    if (!connection_.setMetadata(contract::kMetadataName, PW_ID_CORE, contract::kDawRemoveKey, kJSONType, request.c_str()))
        return kAudioHardwareUnsupportedOperationError;
    return answerStatus(connection_, connection_.awaitAnswer(connection_.metadataObject(contract::kMetadataName),
                                                             [&] { return connection_.graph().nodeNamed(uid) == nullptr; },
                                                             kHostedDeviceSeconds));
}

std::optional<DriverClient::Holder> DriverClient::holder() const {
    const auto& text = connection_.graph().defaultHolder;
    if (!text) return std::nullopt;
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("client") || !json["client"].is_number_unsigned() ||
        json["client"].get<std::uint64_t>() > SPA_ID_INVALID)
        return std::nullopt;
    Holder held{.client = json["client"].get<std::uint32_t>()};
    if (const auto effective = json.find("effective"); effective != json.end() && effective->is_string())
        held.effective = effective->get<std::string>();
    if (const auto returning = json.find("returning"); returning != json.end() && returning->is_boolean())
        held.returning = returning->get<bool>();
    return held;
}

bool DriverClient::holdsLease() const {
    const auto held = holder();
    return held && !held->returning && held->client == connection_.ownClientId();
}

std::string DriverClient::leaseEffective() const { return holdsLease() ? holder()->effective : std::string(); }

OSStatus DriverClient::takeLease(double seconds) {
    const std::uint32_t own = connection_.ownClientId();
    if (!present() || own == SPA_ID_INVALID) return kAudioHardwareUnsupportedOperationError;
    const std::string korvane(contract::kDeviceUID);
    const auto& graph = connection_.graph();
    // Each request is numbered, so that the refusal of an earlier one is not taken for its own.
    const std::string request = nlohmann::json{{"request", ++leaseRequests_}}.dump();
    const auto refused = [&] {
        const auto written = graph.defaultLeases.find(own);
        if (written == graph.defaultLeases.end()) return false;
        const auto json = nlohmann::json::parse(written->second, nullptr, false);
        return json.is_object() && json.contains("refused") && json.contains("request") &&
               json["request"].is_number_unsigned() && json["request"].get<std::uint64_t>() == leaseRequests_;
    };
    if (!holdsLease()) {
        if (!connection_.setMetadata(contract::kMetadataName, own, contract::kDefaultLeaseKey, kJSONType, request.c_str()))
            return kAudioHardwareNotRunningError;
        requestSent_ = true;
    }
    const auto answer = connection_.awaitAnswer(
        connection_.metadataObject(contract::kMetadataName),
        [&] { return refused() || (holdsLease() && graph.defaultSink == korvane); }, seconds);
    if (answer == GraphConnection::Answer::shown && !refused()) return kAudioHardwareNoError;
    const bool wasRefused = refused();
    returnLease(kLeaseAnswerSeconds);
    return wasRefused ? kAudioHardwareIllegalOperationError : answerStatus(connection_, answer);
}

OSStatus DriverClient::returnLease(double seconds) {
    const std::uint32_t own = connection_.ownClientId();
    if (own == SPA_ID_INVALID || !present()) return kAudioHardwareNoError;
    const auto named = [&] {
        const auto held = holder();
        return held && held->client == own;
    };
    // Written even before the request showed: a driver that was only slow must not grant it later.
    if (requestSent_ || connection_.graph().defaultLeases.contains(own)) {
        if (!connection_.setMetadata(contract::kMetadataName, own, contract::kDefaultLeaseKey, nullptr, nullptr))
            return kAudioHardwareNotRunningError;
        requestSent_ = false;
    }
    if (!named()) return kAudioHardwareNoError;
    return answerStatus(connection_, connection_.awaitAnswer(connection_.metadataObject(contract::kMetadataName),
                                                             [&] { return !named(); }, seconds));
}

}  // namespace korvane::pipewire_audio
