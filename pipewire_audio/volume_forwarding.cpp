/*
 * Keeps KORVANE's sink and the listening output at one level by reacting to each graph change.
 * graphChanged decides whether forwarding is engaged, reads both nodes' levels from their Props,
 * and copies whichever side moved onto the other. Each write is kept as a pending Write, so the
 * echo of this side's own change is not taken for a user's move and sent back. The two *Seen_
 * levels record what each side last showed, and engage sets or clears the listening key in the
 * driver's metadata whenever forwarding starts or stops.
 */
#include "pipewire_audio/volume_forwarding.h"

#include "pipewire_audio/device_table.h"

#include "contract/session_defaults.h"

#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace korvane::pipewire_audio {

namespace {

// Channel volumes this close count as equal, so small float differences between a written level
// and the one shown afterwards do not count as a change.
constexpr float kTolerance = 1e-4f;

// What `name` shows, once its Props have been seen.
std::optional<VolumeForwarding::Level> levelOf(const Graph& graph, const std::string& name) {
    const Node* node = graph.nodeNamed(name);
    // No level while the node is missing or has not reported channel volumes yet; graphChanged
    // then waits for a later change.
    if (!node || node->channelVolumes.empty()) return std::nullopt;
    return VolumeForwarding::Level{node->channelVolumes, node->mute};
}

}  // namespace

bool VolumeForwarding::Level::operator==(const Level& other) const {
    // Levels with different channel counts never match; otherwise each pair is compared within
    // kTolerance, e.g. 0.50000 and 0.50005 are equal.
    return mute == other.mute && volumes.size() == other.volumes.size() &&
           std::equal(volumes.begin(), volumes.end(), other.volumes.begin(),
                      [](float a, float b) { return std::abs(a - b) < kTolerance; });
}

std::vector<float> VolumeForwarding::spread(const std::vector<float>& volumes, std::size_t channels) {
    // An empty input stays empty whatever `channels` is; otherwise, e.g. {0.2, 0.6} spread over 6
    // channels gives six volumes of 0.4.
    if (volumes.size() == channels || volumes.empty()) return volumes;
    float mean = 0;
    for (const float volume : volumes) mean += volume / float(volumes.size());
    return std::vector<float>(channels, mean);
}

VolumeForwarding::VolumeForwarding(GraphConnection& connection) : connection_(connection) {
    connection_.addUser(this);
}

VolumeForwarding::~VolumeForwarding() {
    // Following nothing disengages first, which clears the listening key while the connection is
    // still used.
    follow(std::nullopt);
    connection_.removeUser(this);
}

void VolumeForwarding::follow(std::optional<std::string> listeningUID) {
    // A new UID disengages first, dropping the key and any pending writes; graphChanged then
    // re-engages as a fresh start, so the new output's level is shown on KORVANE.
    if (listeningUID == listening_) return;
    engage(false);
    listening_ = std::move(listeningUID);
    graphChanged();
}

void VolumeForwarding::connectionLost() {
    active_ = false;  // the driver's metadata goes with the connection's objects
    korvanePending_.reset();
    listeningPending_.reset();
}

void VolumeForwarding::engage(bool active) {
    // Only a change of state touches the metadata; pending writes are dropped on both engaging and
    // disengaging.
    if (active == active_) return;
    active_ = active;
    korvanePending_.reset();
    listeningPending_.reset();
    if (!connection_.connected()) return;
    // On this process's client: the driver lets it go with the process, however that ends.
    const std::uint32_t own = connection_.ownClientId();
    if (own == SPA_ID_INVALID) return;
    if (active) {
        // Reached only from graphChanged with a listening node found, so `listening_` is set here.
        const std::string value = nlohmann::json{{"name", *listening_}}.dump();
        connection_.setMetadata(contract::kMetadataName, own, kListeningKey, contract::kJSONType, value.c_str());
    } else {
        connection_.setMetadata(contract::kMetadataName, own, kListeningKey, nullptr, nullptr);
    }
}

// Three cases: the written level arrived (clear it, own), the replaced level is still shown (own,
// nothing is copied), or anything else (drop it, so that level is forwarded as someone else's).
bool VolumeForwarding::awaited(std::optional<Write>& pending, const Level& shown) {
    if (!pending) return false;
    if (shown == pending->written) {
        pending.reset();
        return true;
    }
    if (shown == pending->replaced) return true;  // not there yet
    pending.reset();  // someone else wrote meanwhile: theirs counts
    return false;
}

void VolumeForwarding::graphChanged() {
    const Graph& graph = connection_.graph();
    const Node* korvaneNode = graph.nodeNamed(kKorvaneSink);
    const Node* listeningNode = listening_ ? graph.nodeNamed(*listening_) : nullptr;
    const bool wasActive = active_;
    // Forwarding needs a connection, both nodes present, a followed UID and KORVANE as the default
    // sink.
    engage(connection_.connected() && korvaneNode && listeningNode && graph.defaultSink == kKorvaneSink);
    if (!active_) return;
    const auto korvane = levelOf(graph, kKorvaneSink);
    const auto listening = levelOf(graph, *listening_);
    if (!korvane || !listening) return;
    const bool ownKorvane = awaited(korvanePending_, *korvane);
    const bool ownListening = awaited(listeningPending_, *listening);
    // KORVANE's side is only checked when forwarding was already active, because on engaging
    // korvaneSeen_ may hold an old level. E.g. KORVANE stereo at 0.3 makes a 6-channel listening
    // output six volumes of 0.3.
    if (wasActive && !ownKorvane && !(*korvane == korvaneSeen_)) {
        // The desktop's keys or slider on KORVANE: the listening output takes the level.
        korvaneSeen_ = *korvane;
        listeningSeen_ = Level{spread(korvane->volumes, listening->volumes.size()), korvane->mute};
        if (!(listeningSeen_ == *listening)) {
            write(listeningNode->id, listeningSeen_, false);
            // Remembered with what it replaced, so the next rounds recognise its echo in awaited.
            listeningPending_ = Write{listeningSeen_, *listening};
        }
    } else if (!wasActive || (!ownListening && !(*listening == listeningSeen_))) {
        // Engaged, or the listening output's own level moved: the desktop shows it on KORVANE.
        listeningSeen_ = *listening;
        // The listening output's level is spread over KORVANE's channel count, e.g. one channel at
        // 0.8 gives two of 0.8 on a stereo sink.
        korvaneSeen_ = Level{spread(listening->volumes, korvane->volumes.size()), listening->mute};
        if (!(korvaneSeen_ == *korvane)) {
            write(korvaneNode->id, korvaneSeen_, true);
            korvanePending_ = Write{korvaneSeen_, *korvane};
        }
    }
}

void VolumeForwarding::write(std::uint32_t node, const Level& level, bool korvane) {
    std::array<std::uint8_t, 1024> buffer;
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), std::uint32_t(buffer.size()));
    spa_pod_frame frame;
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod_builder_add(&builder, SPA_PROP_channelVolumes,
                        SPA_POD_Array(sizeof(float), SPA_TYPE_Float, std::uint32_t(level.volumes.size()),
                                      level.volumes.data()),
                        SPA_PROP_mute, SPA_POD_Bool(level.mute), 0);
    if (korvane) {
        const std::vector<float> unity(level.volumes.size(), 1.0f);
        spa_pod_builder_add(&builder, SPA_PROP_softVolumes,
                            SPA_POD_Array(sizeof(float), SPA_TYPE_Float, std::uint32_t(unity.size()), unity.data()),
                            SPA_PROP_softMute, SPA_POD_Bool(false), 0);
    }
    // The pod lives in `buffer` on this stack frame, so setNodeParam has to use it before this
    // method returns.
    const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    connection_.setNodeParam(node, SPA_PARAM_Props, pod);
}

}  // namespace korvane::pipewire_audio
