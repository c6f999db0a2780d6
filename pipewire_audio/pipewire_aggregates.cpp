// PipeWireHardware's devices of its own and its callbacks: the private aggregates (made by this
// process, gone with it), the DAW devices the driver hosts for it, and the I/O callbacks, each run
// as one filter node over the streams it declared it uses (route_filter.h).
#include "pipewire_audio/pipewire_hardware.h"

#include "contract/korvane_contract.h"

#include <algorithm>
#include <cstring>

namespace korvane::pipewire_audio {

using namespace platform::audio;

namespace {

// Limit for startDevice's wait until the graph shows every port of the device's members; when it
// passes first, starting fails with a bad-device error.
constexpr double kPortsSeconds = 2.0;  // the graph shows the ports of the aggregate's devices

}  // namespace

// Lock held. `proc` (0: none) started or stopped: the listening output of a route of KORVANE
// is the output whose level the desktop's volume controls then set.
void PipeWireHardware::forwardVolumeOf(std::uintptr_t proc) {
    // Stays empty unless the callback's device has a KORVANE member. Then it is the last member,
    // in member order, that is not KORVANE, has a sink node and has no subdevices of its own.
    // Example: an aggregate of KORVANE and speakers yields the speakers' uid. A proc that is not
    // in procs_, such as 0, leaves it empty, which stops forwarding.
    std::optional<std::string> listening;
    const auto it = procs_.find(proc);
    const Device* routed = it == procs_.end() ? nullptr : device(it->second.device);
    if (routed && std::any_of(routed->members.begin(), routed->members.end(), [](const DeviceEntry* m) { return m->korvane; }))
        for (const DeviceEntry* member : routed->members)
            if (!member->korvane && member->sinkNode && member->subdeviceUIDs.empty()) listening = member->uid;
    // Remembers whose route is being followed, so that stopping or destroying any other callback
    // leaves forwarding alone.
    forwardingProc_ = listening ? proc : 0;
    forwarding_->follow(listening);
}

// Reached from setPropertyData, which already holds the lock. Reads the caller's raw stream-usage
// struct with memcpy at its field offsets, so the bytes need no alignment. The result only takes
// effect at the callback's next startDevice.
OSStatus PipeWireHardware::setStreamUsage(AudioObjectID object, FourCharCode scope, std::uint32_t size, const void* data) {
    refresh();
    const Device* found = device(object);
    if (!found) return kAudioHardwareBadObjectError;
    if (scope != kAudioObjectPropertyScopeInput && scope != kAudioObjectPropertyScopeOutput)
        return kAudioHardwareUnknownPropertyError;
    // The header must fit before either of its fields is read.
    if (!data || size < ioProcStreamUsageSize(0)) return kAudioHardwareBadPropertySizeError;
    const auto* bytes = static_cast<const std::byte*>(data);
    void* procID = nullptr;
    std::uint32_t count = 0;
    std::memcpy(&procID, bytes + offsetof(AudioHardwareIOProcStreamUsage, mIOProc), sizeof procID);
    std::memcpy(&count, bytes + offsetof(AudioHardwareIOProcStreamUsage, mNumberStreams), sizeof count);
    const bool input = scope == kAudioObjectPropertyScopeInput;
    const std::uint32_t streams = channels(*found, input);
    // The declared count must equal the device's channel count in that scope, and the size must be
    // exact for that count. Example: with 4 output channels, count must be 4 and size
    // ioProcStreamUsageSize(4).
    if (count != streams || size != ioProcStreamUsageSize(streams)) return kAudioHardwareBadPropertySizeError;
    const auto proc = procs_.find(reinterpret_cast<std::uintptr_t>(procID));
    // Usage can be set only through a callback made on this same device.
    if (proc == procs_.end() || proc->second.device != object) return kAudioHardwareIllegalOperationError;
    std::vector<bool> used(streams);
    for (std::uint32_t i = 0; i < streams; ++i) {
        std::uint32_t on = 0;
        // The size of the struct with i entries is where entry i starts, so it serves as the
        // offset of the i-th flag.
        std::memcpy(&on, bytes + ioProcStreamUsageSize(i), sizeof on);
        used[i] = on != 0;
    }
    (input ? proc->second.inputsUsed : proc->second.outputsUsed) = std::move(used);
    return kAudioHardwareNoError;
}

// Leaves id at 0 on every failure. A non-empty "private" value makes an aggregate that lives in
// aggregates_ and goes away with this object. Otherwise the driver is asked for a public DAW
// device.
OSStatus PipeWireHardware::createAggregateDevice(const PropertyList& description, AudioObjectID& id) {
    Lock lock(*connection_);
    id = 0;
    if (!connection_->connected()) return kAudioHardwareNotRunningError;
    refresh();
    const auto* dictionary = description.dictionary();
    if (!dictionary) return kAudioHardwareIllegalOperationError;
    // Yields an empty string when the key is missing or its value is not a string.
    const auto text = [&](const char* key) -> std::string {
        const auto it = dictionary->find(key);
        const std::string* value = it == dictionary->end() ? nullptr : it->second.string();
        return value ? *value : std::string();
    };
    const std::string uid = text("uid");
    // The uid must be non-empty and at most 256 characters, and no table device or private
    // aggregate may already use it.
    if (uid.empty() || uid.size() > 256 || entryByUID(uid) ||
        std::any_of(aggregates_.begin(), aggregates_.end(), [&](const auto& a) { return a.second.uid == uid; }))
        return kAudioHardwareIllegalOperationError;
    // The "master" device's uid becomes the clock whose rate nominalRate reports for the
    // aggregate.
    Aggregate aggregate{.uid = uid, .name = text("name"), .clockUID = text("master")};
    // Subdevice entries without a string "uid" are skipped. A uid missing from the table is kept,
    // and refresh leaves it out of the members until that device appears.
    if (const auto it = dictionary->find("subdevices"); it != dictionary->end() && it->second.array())
        for (const PropertyList& subdevice : *it->second.array())
            if (const auto* entry = subdevice.dictionary())
                if (const auto member = entry->find("uid"); member != entry->end() && member->second.string())
                    aggregate.subdeviceUIDs.push_back(*member->second.string());
    const auto isPrivate = dictionary->find("private");
    if (isPrivate == dictionary->end() || isPrivate->second.integer().value_or(0) == 0)
        return createDAWDevice(aggregate.subdeviceUIDs, aggregate.uid, aggregate.name, id);
    id = ids_.idFor(uid);
    aggregates_[id] = std::move(aggregate);
    // Forces the next refresh to rebuild devices_ and streams_ so that they include the new
    // aggregate, even though the graph's structure has not changed.
    tableVersion_ = ~std::uint64_t(0);
    // Here refresh asks ids_ for this same uid when it adds the aggregate, and so gives it
    // streams.
    refresh();
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::createDAWDevice(const std::vector<std::string>& subdevices, const std::string& uid,
                                           const std::string& name, AudioObjectID& id) {
    // The driver hosts the one kind of public device KORVANE makes: its input with an output's
    // playback after its own, outliving this process.
    if (!driver_.present()) return kAudioHardwareUnsupportedOperationError;
    // Accepts exactly two subdevices, KORVANE first. Example: [KORVANE, speakers] is accepted;
    // three members, or KORVANE second, is unsupported.
    if (subdevices.size() != 2 || subdevices[0] != kKorvaneSink) return kAudioHardwareUnsupportedOperationError;
    const DeviceEntry* output = entryByUID(subdevices[1]);
    // The second member must be a present, non-KORVANE device that can play.
    if (!output || output->sinkNode == 0 || output->korvane) return kAudioHardwareBadDeviceError;
    if (const OSStatus status = driver_.createDAWDevice(uid, name, output->uid); status != kAudioHardwareNoError)
        return status;
    // The device appears in the table only once the graph shows the driver's new node; the id is
    // keyed by uid either way.
    refresh();
    id = ids_.idFor(uid);
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::destroyAggregateDevice(AudioObjectID id) {
    Lock lock(*connection_);
    if (!connection_->connected()) return kAudioHardwareNotRunningError;
    refresh();
    const Device* found = device(id);
    if (!found) return kAudioHardwareBadDeviceError;
    if (found->aggregate) {
        // Every callback on this aggregate is dropped with it, and each one's filter stops as its
        // entry goes.
        std::erase_if(procs_, [id](const auto& proc) { return proc.second.device == id; });
        // The followed callback may have been among those just erased.
        if (!procs_.contains(forwardingProc_)) forwardVolumeOf(0);
        aggregates_.erase(id);
        tableVersion_ = ~std::uint64_t(0);
        refresh();
        return kAudioHardwareNoError;
    }
    // Of the table devices, only those listing subdevices (the DAW devices the driver hosts) can
    // be removed, and the driver removes them.
    if (found->entry->subdeviceUIDs.empty()) return kAudioHardwareBadDeviceError;
    return driver_.removeDAWDevice(found->entry->uid);
}

OSStatus PipeWireHardware::createIOProcID(AudioObjectID id, AudioDeviceIOProc proc, void* clientData,
                                          AudioDeviceIOProcID& procID) {
    Lock lock(*connection_);
    procID = nullptr;
    if (!connection_->connected()) return kAudioHardwareNotRunningError;
    refresh();
    if (!device(id)) return kAudioHardwareBadDeviceError;
    if (!proc) return kAudioHardwareIllegalOperationError;
    // Handles come from a counter, so one in use is not handed out again. The caller gets the
    // number back as an opaque pointer. No filter exists until startDevice.
    const std::uintptr_t handle = nextProc_++;
    procs_[handle] = IOProc{.device = id, .proc = proc, .clientData = clientData};
    procID = reinterpret_cast<AudioDeviceIOProcID>(handle);
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::destroyIOProcID(AudioObjectID id, AudioDeviceIOProcID procID) {
    Lock lock(*connection_);
    // No connected() check here or in stopDevice, so a callback can still be released while the
    // server is away.
    refresh();
    const auto it = procs_.find(reinterpret_cast<std::uintptr_t>(procID));
    if (it == procs_.end() || it->second.device != id) return kAudioHardwareBadDeviceError;
    // Forwarding is dropped before the entry that owns it.
    if (forwardingProc_ == it->first) forwardVolumeOf(0);
    procs_.erase(it);  // its filter stops before it goes
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::startDevice(AudioObjectID id, AudioDeviceIOProcID procID) {
    Lock lock(*connection_);
    if (!connection_->connected()) return kAudioHardwareNotRunningError;
    refresh();
    const auto handle = reinterpret_cast<std::uintptr_t>(procID);
    const auto it = procs_.find(handle);
    const Device* found = device(id);
    if (!found || it == procs_.end() || it->second.device != id) return kAudioHardwareBadDeviceError;
    // A running callback is left as it is and counts as started; a filter that stopped running is
    // discarded and built anew.
    if (it->second.filter && it->second.filter->running()) return kAudioHardwareNoError;
    it->second.filter.reset();

    // A member's ports come a moment after its node (a device just plugged in, KORVANE made anew):
    // wait for them, within a limit.
    std::vector<ChannelPort> inputs;
    std::vector<ChannelPort> outputs;
    // Rebuilt from scratch on each check, because waitFor evaluates it again every time the
    // connection wakes it.
    const auto portsReady = [&] {
        refresh();
        inputs.clear();
        outputs.clear();
        const Device* current = device(id);
        if (!current) return false;
        const Graph& graph = connection_->graph();
        const auto add = [&](const DeviceEntry& member, std::uint32_t node, bool output, std::vector<ChannelPort>& to) {
            // A source node's output ports carry the device's inputs, and a sink node's input
            // ports take its outputs.
            const auto ports = graph.channelPorts(node, output);
            for (std::size_t i = 0; i < ports.size(); ++i) {
                const std::string& channel = ports[i]->channel;
                // Port names are the member's name plus the channel, or a 1-based index when the
                // channel is empty. Example: "Mic FL", then "Mic 2".
                to.push_back({node, ports[i]->id, member.name + " " + (channel.empty() ? std::to_string(i + 1) : channel)});
            }
        };
        for (const DeviceEntry* member : current->members) {
            if (member->sourceNode) add(*member, member->sourceNode, true, inputs);
            if (member->sinkNode) add(*member, member->sinkNode, false, outputs);
        }
        // Counts must match exactly. Example: a 2-input mic plus 2-output speakers waits until it
        // sees 2 input and 2 output ports.
        return inputs.size() == channels(*current, true) && outputs.size() == channels(*current, false);
    };
    if (!connection_->waitFor(portsReady, kPortsSeconds)) return kAudioHardwareBadDeviceError;
    // Waiting on the thread loop releases the lock, so another call may have destroyed the
    // callback meanwhile.
    const auto proc = procs_.find(handle);
    if (proc == procs_.end()) return kAudioHardwareBadDeviceError;
    const auto markUsed = [](std::vector<ChannelPort>& channels, const std::vector<bool>& used) {
        // Usage applies by position in member order, as channels are numbered. Ports beyond the
        // stored usage keep their default.
        for (std::size_t i = 0; i < channels.size() && i < used.size(); ++i) channels[i].used = used[i];
    };
    markUsed(inputs, proc->second.inputsUsed);
    markUsed(outputs, proc->second.outputsUsed);
    OSStatus status = kAudioHardwareNoError;
    // Starting waits for the server, which lets other calls in: look the callback up again after.
    auto filter = RouteFilter::start(*connection_, id, std::move(inputs), std::move(outputs), proc->second.proc,
                                     proc->second.clientData, status);
    if (!filter) return status;
    const auto again = procs_.find(handle);
    if (again == procs_.end()) return kAudioHardwareBadDeviceError;
    again->second.filter = std::move(filter);
    // The callback started last decides forwarding: a device with no KORVANE route turns it off.
    forwardVolumeOf(handle);
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::stopDevice(AudioObjectID id, AudioDeviceIOProcID procID) {
    Lock lock(*connection_);
    refresh();
    const auto it = procs_.find(reinterpret_cast<std::uintptr_t>(procID));
    if (it == procs_.end() || it->second.device != id) return kAudioHardwareBadDeviceError;
    // The entry stays, so the same handle can be started again.
    it->second.filter.reset();  // returns once no callback runs
    if (forwardingProc_ == it->first) forwardVolumeOf(0);
    return kAudioHardwareNoError;
}

}  // namespace korvane::pipewire_audio
