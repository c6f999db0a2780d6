// The desktop's volume is the listening volume. While this process routes the computer's playback
// and KORVANE is the default output, the desktop's volume keys and sliders act on KORVANE's sink;
// what they set there is applied to the listening output, and the listening output's own volume
// (the panel's knob, its own slider) is shown on KORVANE's sink, so the desktop and the panel show
// one level. KORVANE's audio stays at unity all along: the mirror is written with unity soft
// volumes, and while "korvane.listening" names the output, korvane-driver answers a desktop write
// by resetting only the soft volumes (without the key it resets everything to unity, as before).
#pragma once

#include "contract/korvane_contract.h"

#include "pipewire_audio/graph_connection.h"

#include <optional>
#include <string>
#include <vector>

namespace korvane::pipewire_audio {

using contract::kListeningKey;

class VolumeForwarding final : public ConnectionUser {
public:
    explicit VolumeForwarding(GraphConnection& connection);
    ~VolumeForwarding() override;
    VolumeForwarding(const VolumeForwarding&) = delete;
    VolumeForwarding& operator=(const VolumeForwarding&) = delete;

    // Lock held. The listening output (its UID) of this process's route of the computer's playback,
    // or nothing when none runs. Forwarding runs while it is set and KORVANE is the default output.
    void follow(std::optional<std::string> listeningUID);

    void graphChanged() override;
    void connectionLost() override;

    // What a node shows of its level: linear channel volumes and mute.
    struct Level {
        std::vector<float> volumes;
        bool mute = false;
        bool operator==(const Level& other) const;
    };
    // Channel volumes spread over `channels`: kept as they are for the same count, else the mean on each.
    static std::vector<float> spread(const std::vector<float>& volumes, std::size_t channels);

private:
    // A level this side wrote and waits to see, and the one it replaced.
    struct Write {
        Level written;
        Level replaced;
    };
    void engage(bool active);
    // Applies `level` to `node`; KORVANE's sink gets unity soft volumes with it.
    void write(std::uint32_t node, const Level& level, bool korvane);
    // Whether `shown` is this side's own write still arriving (and clears it once it has).
    static bool awaited(std::optional<Write>& pending, const Level& shown);

    GraphConnection& connection_;
    std::optional<std::string> listening_;
    bool active_ = false;
    Level korvaneSeen_;
    Level listeningSeen_;
    std::optional<Write> korvanePending_;
    std::optional<Write> listeningPending_;
};

}  // namespace korvane::pipewire_audio
