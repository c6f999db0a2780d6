// PipeWireHardware: the platform audio interface over the user's PipeWire session, as a mapping
// of its properties onto the graph. Devices are the graph's sinks and sources (device_table.h);
// the default output is default_output.h's; the KORVANE device's settings, status and hosted DAW
// devices are korvane-driver's, reached through driver_client.h; private aggregates live in this
// process and run their I/O callbacks as one filter node (route_filter.h, pipewire_aggregates.cpp).
//
// Thread contract: any thread. Every call takes the connection's lock and reads the graph its
// events keep; a write waits (bounded) until the server shows it, and answers
// kAudioHardwareNotRunningError while the server is gone.
#pragma once

#include "pipewire_audio/default_output.h"
#include "pipewire_audio/device_table.h"
#include "pipewire_audio/driver_client.h"
#include "pipewire_audio/graph_connection.h"
#include "pipewire_audio/route_filter.h"
#include "pipewire_audio/volume_forwarding.h"
#include "platform/audio_hardware.h"
#include "platform/property_value.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace korvane::pipewire_audio {

using platform::audio::AudioObjectPropertyAddress;
using platform::audio::OSStatus;
using platform::audio::PropertyList;
using platform::audio::PropertyValue;

class PipeWireHardware final : public platform::audio::AudioHardware {
public:
    explicit PipeWireHardware(std::shared_ptr<GraphConnection> connection);
    ~PipeWireHardware() override;

    bool hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override;
    OSStatus isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, bool&) override;
    OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, const PropertyList*,
                                 std::uint32_t&) override;
    OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, const PropertyList*, std::uint32_t&,
                             void*) override;
    OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t, const void*) override;
    OSStatus getPropertyObject(AudioObjectID, const AudioObjectPropertyAddress&, const PropertyList*,
                               PropertyList&) override;
    OSStatus setPropertyObject(AudioObjectID, const AudioObjectPropertyAddress&, const PropertyList&) override;
    OSStatus createAggregateDevice(const PropertyList&, AudioObjectID&) override;
    OSStatus destroyAggregateDevice(AudioObjectID) override;
    OSStatus createIOProcID(AudioObjectID, platform::audio::AudioDeviceIOProc, void*,
                            platform::audio::AudioDeviceIOProcID&) override;
    OSStatus destroyIOProcID(AudioObjectID, platform::audio::AudioDeviceIOProcID) override;
    OSStatus startDevice(AudioObjectID, platform::audio::AudioDeviceIOProcID) override;
    OSStatus stopDevice(AudioObjectID, platform::audio::AudioDeviceIOProcID) override;

    GraphConnection& connection() { return *connection_; }
    // How often the device table has been built from the graph (benchmarks: a value that changes
    // should cost none).
    std::uint64_t tableBuilds() const { return tableBuilds_; }

private:
    // A private aggregate: made by this process, gone with it.
    struct Aggregate {
        std::string uid;
        std::string name;
        std::vector<std::string> subdeviceUIDs;
        std::string clockUID;
    };
    // What an id names, as of the last refresh.
    struct Device {
        AudioObjectID id = 0;
        const DeviceEntry* entry = nullptr;      // a device of the graph
        const Aggregate* aggregate = nullptr;    // or one of this process's aggregates
        std::vector<const DeviceEntry*> members;  // whose channels it presents, in order
    };
    struct IOProc {
        AudioObjectID device = 0;
        platform::audio::AudioDeviceIOProc proc = nullptr;
        void* clientData = nullptr;
        std::unique_ptr<RouteFilter> filter;
        // The streams (one per channel) the callback uses, in order; empty: all of them.
        std::vector<bool> inputsUsed;
        std::vector<bool> outputsUsed;
    };
    using Lock = GraphConnection::Lock;

    // Lock held: brings the id tables up to the graph.
    void refresh();
    const Device* device(AudioObjectID id) const;
    const DeviceEntry* entryByUID(const std::string& uid) const;
    OSStatus lookup(AudioObjectID object, const AudioObjectPropertyAddress& address, const PropertyList* qualifier,
                    PropertyValue& value);
    OSStatus lookupDevice(const Device& device, const AudioObjectPropertyAddress& address, PropertyValue& value);
    double nominalRate(const Device& device) const;
    std::uint32_t channels(const Device& device, bool input) const;
    bool runningSomewhere(const Device& device) const;

    // 'suse': which streams of one scope a callback uses, for its next start.
    OSStatus setStreamUsage(AudioObjectID object, platform::audio::FourCharCode scope, std::uint32_t size, const void* data);
    OSStatus setVolume(const DeviceEntry& entry, float level);
    OSStatus setMute(const DeviceEntry& entry, bool mute);
    // Sets `props` on the entry's sink node and shows the level at once.
    OSStatus setSinkLevel(const DeviceEntry& entry, const spa_pod* props, const std::optional<std::vector<float>>& volumes,
                          std::optional<bool> mute);
    OSStatus createDAWDevice(const std::vector<std::string>& subdevices, const std::string& uid, const std::string& name,
                             AudioObjectID& id);

    std::shared_ptr<GraphConnection> connection_;
    DriverClient driver_;
    DefaultOutput defaultOutput_;
    std::uint64_t generation_ = 0;
    std::uint64_t tableVersion_ = ~std::uint64_t(0);
    std::vector<DeviceEntry> table_;
    std::uint64_t tableBuilds_ = 0;
    std::map<AudioObjectID, Aggregate> aggregates_;
    std::map<AudioObjectID, Device> devices_;
    std::map<AudioObjectID, std::pair<AudioObjectID, std::uint32_t>> streams_;  // stream → device, channel (inputs first)
    IdTable ids_;
    std::map<std::uintptr_t, IOProc> procs_;
    std::uintptr_t nextProc_ = 1;
    // The callback whose aggregate carries KORVANE to a physical output (0: none), and the
    // forwarding of the desktop's volume to that output while KORVANE is the default.
    void forwardVolumeOf(std::uintptr_t proc);
    std::uintptr_t forwardingProc_ = 0;
    std::unique_ptr<VolumeForwarding> forwarding_;
};

}  // namespace korvane::pipewire_audio
