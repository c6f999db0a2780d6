// The client side of korvane-driver's protocol, as the backend speaks it: KORVANE's settings
// through its sink's Props (gain, mode, rate), its status and the wish for it through the
// "korvane" metadata, the DAW devices the driver hosts, and the lease of the default output.
// Each write waits, bounded, for the driver's answer: shown, refused, or none.
//
// Thread contract: as GraphConnection's: the lock held, never on the loop thread.
#pragma once

#include "pipewire_audio/graph_connection.h"
#include "platform/audio_types.h"
#include "platform/property_value.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace korvane::pipewire_audio {

using platform::audio::OSStatus;

// The status of a write's answer: a refusal is an illegal operation, no answer unspecified (or
// not running, when the server went away or stopped answering).
OSStatus answerStatus(const GraphConnection& connection, GraphConnection::Answer answer);

class DriverClient {
public:
    explicit DriverClient(GraphConnection& connection) : connection_(connection) {}

    // A driver runs: its metadata is there.
    bool present() const;

    // Writes one of KORVANE's Props keys to its sink node and waits, up to `seconds`, until
    // `shown` holds of what the driver publishes.
    OSStatus setParam(std::uint32_t sinkNode, const char* key, double value,
                      const std::function<bool(const KorvaneSettings&)>& shown, double seconds);
    // Offers `rate` and waits until `followed` holds; the driver withdraws an offer the graph has
    // not followed, and that is an unsupported format.
    OSStatus setRate(std::uint32_t sinkNode, double rate, const std::function<bool()>& followed);

    // The status the driver published for `sinkNode`, as one array; renews the wish for it.
    std::optional<platform::audio::PropertyList> status(std::uint32_t sinkNode);

    // A DAW device hosted by the driver: KORVANE's input with `outputUID`'s playback after its
    // own. Made, or removed, once its nodes show.
    OSStatus createDAWDevice(const std::string& uid, const std::string& name, const std::string& outputUID);
    OSStatus removeDAWDevice(const std::string& uid);

    // The lease of the default output. Taken: KORVANE is the default output, which this process
    // answers for until it returns it (or ends). Not shown in time, or refused, it is returned
    // and the driver puts back what it replaced.
    OSStatus takeLease(double seconds);
    // Returned: the driver puts back what the lease replaced. Answers once it has, within
    // `seconds`.
    OSStatus returnLease(double seconds);
    bool holdsLease() const;
    // The output that was the default when the lease was taken ("" when unknown), while held.
    std::string leaseEffective() const;

private:
    struct Holder {
        std::uint32_t client = 0;
        std::string effective;
        bool returning = false;  // returned; the driver is putting back what it replaced
    };
    std::optional<Holder> holder() const;

    GraphConnection& connection_;
    std::uint64_t statusWanted_ = 0;  // renewals sent
    std::uint64_t leaseRequests_ = 0;  // requests sent
    bool requestSent_ = false;         // and not withdrawn since
    std::chrono::steady_clock::time_point statusWantedAt_{};
};

}  // namespace korvane::pipewire_audio
