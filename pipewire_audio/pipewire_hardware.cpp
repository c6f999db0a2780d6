/*
 * Answers PipeWireHardware's property calls from the PipeWire graph and turns property writes into
 * server writes. refresh derives a device table from the graph's structure. It then builds
 * devices_ (each table entry, plus each private aggregate with the entries its subdevice UIDs
 * name) and streams_ (one mono stream object per channel), with ids kept in ids_ by uid. Each
 * public call takes the connection lock and resolves the object through lookup, which fills a
 * PropertyValue; the size, data, object and settable calls only read that value back. Writes pass
 * the same lookup first, so only a settable value of matching size is written: default output,
 * KORVANE's rate, gain and mode, or a plain sink's volume and mute. A new connection generation
 * drops every id, aggregate and callback.
 */
#include "pipewire_audio/pipewire_hardware.h"

#include "contract/korvane_contract.h"

#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>

namespace korvane::pipewire_audio {

using namespace platform::audio;

namespace {

// These selectors are answered only for the KORVANE device; any other device gives an
// unknown-property error.
constexpr FourCharCode kGain = contract::kGainSelector;
constexpr FourCharCode kChannelMode = contract::kChannelModeSelector;
constexpr FourCharCode kStatus = contract::kStatusSelector;
// How long driver_.setParam waits for a written gain or mode to show in the graph.
constexpr double kWriteSeconds = 2.0;
// Joins a device uid to a stream suffix, so a stream key matches no device uid that lacks this
// character.
constexpr char kStreamKeySeparator = '\x1f';

bool isDirection(FourCharCode scope) {
    return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

// Example: uid "abc", input channel 2 gives "abc" + separator + "i2"; output channel 0 gives the
// suffix "o0".
std::string streamKey(const std::string& uid, bool input, std::uint32_t channel) {
    return uid + kStreamKeySeparator + (input ? 'i' : 'o') + std::to_string(channel);
}

// The virtual format of every stream: one 32-bit float channel per frame, packed, 4 bytes per
// frame and per packet, at the device's nominal rate.
AudioStreamBasicDescription monoFloat(double rate) {
    AudioStreamBasicDescription format;
    format.mSampleRate = rate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    format.mBytesPerPacket = 4;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 4;
    format.mChannelsPerFrame = 1;
    format.mBitsPerChannel = 32;
    return format;
}

}  // namespace

PipeWireHardware::PipeWireHardware(std::shared_ptr<GraphConnection> connection)
    : connection_(std::move(connection)), driver_(*connection_), defaultOutput_(*connection_, driver_) {
    Lock lock(*connection_);
    // Built under the lock, since the connection is read or changed only while it is held.
    forwarding_ = std::make_unique<VolumeForwarding>(*connection_);
}

PipeWireHardware::~PipeWireHardware() {
    Lock lock(*connection_);
    // Forwarding goes first, then the callbacks, all while connection_ is still held.
    forwarding_.reset();
    procs_.clear();  // every filter stops before the connection can go
}

// Lock held. Cheap when nothing changed: two counter comparisons and no rebuild.
void PipeWireHardware::refresh() {
    if (connection_->generation() != generation_) {
        // A new connection: what the earlier one named is gone, its filters with it.
        generation_ = connection_->generation();
        // Ids restart with the new connection, and ids from the earlier one resolve to nothing.
        ids_ = IdTable();
        aggregates_.clear();
        procs_.clear();
        // With procs_ empty the lookup fails, so forwarding stops.
        forwardVolumeOf(0);
        // Makes sure the structure check below rebuilds the table for the new connection.
        tableVersion_ = ~std::uint64_t(0);
    }
    // The table is the graph's structure: a level, a format or a telemetry value changes none of it.
    if (connection_->structureVersion() == tableVersion_) return;
    tableVersion_ = connection_->structureVersion();
    // devices_ points into table_ and aggregates_, so it has to be rebuilt whenever table_ is,
    // right after.
    table_ = buildDeviceTable(connection_->graph());
    ++tableBuilds_;
    devices_.clear();
    streams_.clear();

    // KORVANE keeps its id while the driver makes its nodes anew (a driver or session manager restarted).
    std::set<std::string> keep{kKorvaneSink};
    const auto add = [&](Device device, const std::string& uid) {
        device.id = ids_.idFor(uid);
        keep.insert(uid);
        // Channels are numbered inputs first, then outputs, across the whole device. Example: 2
        // inputs and 2 outputs give keys i0, i1, o0, o1 with stream channels 0 to 3.
        std::uint32_t channel = 0;
        for (const bool input : {true, false})
            for (std::uint32_t i = 0, n = channels(device, input); i < n; ++i) {
                const std::string key = streamKey(uid, input, i);
                keep.insert(key);
                streams_[ids_.idFor(key)] = {device.id, channel++};
            }
        devices_[device.id] = std::move(device);
    };
    // A table device's only member is itself.
    for (const DeviceEntry& entry : table_) add(Device{.entry = &entry, .members = {&entry}}, entry.uid);
    for (auto& [id, aggregate] : aggregates_) {
        Device device{.aggregate = &aggregate};
        // Members missing from the table are skipped, so an aggregate loses their channels while
        // they are unplugged and gets them back on a later rebuild.
        for (const std::string& uid : aggregate.subdeviceUIDs)
            if (const DeviceEntry* member = entryByUID(uid)) device.members.push_back(member);
        add(std::move(device), aggregate.uid);
    }
    // ids_ is told to retain only the device and stream keys gathered above, plus KORVANE's.
    ids_.retainOnly(keep);
}

const PipeWireHardware::Device* PipeWireHardware::device(AudioObjectID id) const {
    const auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
}

// Linear search; the first entry with that uid wins.
const DeviceEntry* PipeWireHardware::entryByUID(const std::string& uid) const {
    const auto it = std::find_if(table_.begin(), table_.end(), [&](const DeviceEntry& e) { return e.uid == uid; });
    return it == table_.end() ? nullptr : &*it;
}

// Sums over members. Example: a 2-input mic and 2-output speakers give 2 inputs and 2 outputs.
std::uint32_t PipeWireHardware::channels(const Device& device, bool input) const {
    std::uint32_t total = 0;
    for (const DeviceEntry* member : device.members) total += input ? member->inputChannels : member->outputChannels;
    return total;
}

double PipeWireHardware::nominalRate(const Device& device) const {
    const Graph& graph = connection_->graph();
    const DeviceEntry* entry = device.entry;
    // An aggregate reports its clock device's rate; with no clock device, or one that has no node,
    // it reports the graph's rate.
    if (device.aggregate) entry = entryByUID(device.aggregate->clockUID);
    if (!entry) return graph.clock.graphRate();
    // The sink node is preferred; the source node is used only when there is no sink.
    const auto node = graph.nodes.find(entry->sinkNode ? entry->sinkNode : entry->sourceNode);
    if (node == graph.nodes.end()) return graph.clock.graphRate();
    // KORVANE as any device: it runs at the graph's rate, which its format shows while it runs. A
    // suspended node has no format: then it runs at the graph's rate when it next starts.
    if (node->second.running && node->second.formatRate) return *node->second.formatRate;
    return graph.clock.graphRate();
}

bool PipeWireHardware::runningSomewhere(const Device& device) const {
    // An aggregate has no node of its own, so only its own running filters count.
    if (device.aggregate) {
        return std::any_of(procs_.begin(), procs_.end(), [&](const auto& proc) {
            return proc.second.device == device.id && proc.second.filter && proc.second.filter->running();
        });
    }
    const Graph& graph = connection_->graph();
    for (const std::uint32_t id : {device.entry->sinkNode, device.entry->sourceNode})
        if (const auto node = graph.nodes.find(id); node != graph.nodes.end() && node->second.running) return true;
    return false;
}

// Lock held. Order matters: system properties first, then stream ids, then devices, all from the
// same id table.
OSStatus PipeWireHardware::lookup(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  const PropertyList* qualifier, PropertyValue& value) {
    if (!connection_->connected()) return kAudioHardwareNotRunningError;
    refresh();
    const FourCharCode selector = address.mSelector;
    if (object == kAudioObjectSystemObject) {
        switch (selector) {
        case kAudioHardwarePropertyDevices: {
            std::vector<AudioObjectID> ids;
            for (const auto& [id, device] : devices_) ids.push_back(id);
            value.setArray(ids);
            return kAudioHardwareNoError;
        }
        case kAudioHardwarePropertyTranslateUIDToDevice: {
            // The error rides in value.status while lookup itself succeeds, so hasProperty still
            // reports the property present.
            if (!qualifier || !qualifier->string()) {
                value.status = kAudioHardwareBadPropertySizeError;
                return kAudioHardwareNoError;
            }
            const auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& device) {
                return *ids_.keyOf(device.first) == *qualifier->string();
            });
            // A uid that names no device gives id 0.
            value.set<AudioObjectID>(it == devices_.end() ? 0 : it->first);
            return kAudioHardwareNoError;
        }
        case kAudioHardwarePropertyDefaultOutputDevice:
        case kAudioHardwarePropertyDefaultSystemOutputDevice: {
            // PipeWire has one default sink: the system output follows it.
            const auto& sink = connection_->graph().defaultSink;
            // A default sink that is not in the table, or no default at all, gives 0.
            const DeviceEntry* entry = sink ? entryByUID(*sink) : nullptr;
            value.set<AudioObjectID>(entry ? ids_.idFor(entry->uid) : 0);
            value.settable = true;
            return kAudioHardwareNoError;
        }
        default:
            return kAudioHardwareUnknownPropertyError;
        }
    }
    // A stream answers only its virtual format.
    if (const auto stream = streams_.find(object); stream != streams_.end()) {
        if (selector != kAudioStreamPropertyVirtualFormat) return kAudioHardwareUnknownPropertyError;
        value.set(monoFloat(nominalRate(devices_.at(stream->second.first))));
        return kAudioHardwareNoError;
    }
    const Device* found = device(object);
    if (!found) return kAudioHardwareBadObjectError;
    return lookupDevice(*found, address, value);
}

OSStatus PipeWireHardware::lookupDevice(const Device& device, const AudioObjectPropertyAddress& address,
                                        PropertyValue& value) {
    const Graph& graph = connection_->graph();
    const DeviceEntry* entry = device.entry;
    const bool korvane = entry && entry->korvane;
    // Points at the private aggregate's list or a DAW device's list; stays null for a plain
    // device.
    const std::vector<std::string>* subdevices =
        device.aggregate ? &device.aggregate->subdeviceUIDs
                         : (entry && !entry->subdeviceUIDs.empty() ? &entry->subdeviceUIDs : nullptr);
    switch (address.mSelector) {
    case kAudioDevicePropertyDeviceUID:
        // A device without an aggregate always has an entry, built from the table in refresh.
        value.object = PropertyList(device.aggregate ? device.aggregate->uid : entry->uid);
        return kAudioHardwareNoError;
    case kAudioObjectPropertyName:
        value.object = PropertyList(device.aggregate ? device.aggregate->name : entry->name);
        return kAudioHardwareNoError;
    case kAudioDevicePropertyTransportType:
        value.set<std::uint32_t>(device.aggregate ? kAudioDeviceTransportTypeAggregate : entry->transport);
        return kAudioHardwareNoError;
    case kAudioDevicePropertyNominalSampleRate:
        value.set<double>(nominalRate(device));
        // Only KORVANE's rate can be set, through driver_.
        value.settable = korvane;
        return kAudioHardwareNoError;
    case kAudioDevicePropertyAvailableNominalSampleRates: {
        std::vector<AudioValueRange> ranges;
        // KORVANE offers the contract's rates. Other devices offer the graph's allowed rates, or
        // only the current graph rate when that list is empty: at 48000 that is one range, 48000
        // to 48000.
        if (korvane) {
            for (const double rate : contract::kSupportedRates) ranges.push_back({rate, rate});
        } else {
            for (const std::uint32_t rate : graph.clock.allowedRates) ranges.push_back({double(rate), double(rate)});
            if (ranges.empty()) ranges.push_back({double(graph.clock.graphRate()), double(graph.clock.graphRate())});
        }
        value.setArray(ranges);
        return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyBufferFrameSize:
        // A forced quantum takes precedence over the current one.
        value.set<std::uint32_t>(graph.clock.forceQuantum ? graph.clock.forceQuantum : graph.clock.quantum);
        return kAudioHardwareNoError;
    case kAudioDevicePropertyStreamConfiguration: {
        // One mono buffer per channel: the layout the I/O callback receives.
        if (!isDirection(address.mScope)) return kAudioHardwareUnknownPropertyError;
        const std::uint32_t count = channels(device, address.mScope == kAudioObjectPropertyScopeInput);
        // Zeroed and sized for count buffers. Example: 2 channels give mNumberBuffers 2, each
        // buffer one channel.
        value.bytes.assign(audioBufferListSize(count), std::byte{0});
        auto* list = reinterpret_cast<AudioBufferList*>(value.bytes.data());
        list->mNumberBuffers = count;
        for (std::uint32_t i = 0; i < count; ++i) list->mBuffers[i].mNumberChannels = 1;
        return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyStreams: {
        if (!isDirection(address.mScope)) return kAudioHardwareUnknownPropertyError;
        const bool input = address.mScope == kAudioObjectPropertyScopeInput;
        const std::string uid = *ids_.keyOf(device.id);
        std::vector<AudioObjectID> ids;
        // The same key scheme as refresh, so these ids are the ones in streams_.
        for (std::uint32_t i = 0, n = channels(device, input); i < n; ++i) ids.push_back(ids_.idFor(streamKey(uid, input, i)));
        value.setArray(ids);
        return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyDeviceIsRunningSomewhere:
        value.set<std::uint32_t>(runningSomewhere(device) ? 1 : 0);
        return kAudioHardwareNoError;
    case kAudioDevicePropertyVolumeScalar:
    case kAudioDevicePropertyMute: {
        // The main element only; the volume cubic, as the desktop's volume controls show it.
        if (address.mScope != kAudioObjectPropertyScopeOutput || address.mElement != kAudioObjectPropertyElementMain ||
            !entry || korvane || subdevices || entry->sinkNode == 0)
            return kAudioHardwareUnknownPropertyError;
        const auto node = graph.nodes.find(entry->sinkNode);
        if (node == graph.nodes.end() || node->second.channelVolumes.empty()) return kAudioHardwareUnknownPropertyError;
        value.settable = true;
        if (address.mSelector == kAudioDevicePropertyMute) {
            value.set<std::uint32_t>(node->second.mute ? 1 : 0);
            return kAudioHardwareNoError;
        }
        float mean = 0;
        // Averages the linear channel volumes, then takes the cube root. Example: 0.125 on both
        // channels gives 0.5, and setVolume cubes 0.5 back to 0.125. The clamp caps linear volumes
        // above 1 at 1.
        for (const float volume : node->second.channelVolumes) mean += volume / float(node->second.channelVolumes.size());
        value.set<float>(std::clamp(std::cbrt(mean), 0.0f, 1.0f));
        return kAudioHardwareNoError;
    }
    case kAudioAggregateDevicePropertyFullSubDeviceList: {
        if (!subdevices) return kAudioHardwareUnknownPropertyError;
        value.object = PropertyList(PropertyList::Array(subdevices->begin(), subdevices->end()));
        return kAudioHardwareNoError;
    }
    case kAudioAggregateDevicePropertyActiveSubDeviceList: {
        if (!subdevices) return kAudioHardwareUnknownPropertyError;
        std::vector<AudioObjectID> ids;
        for (const std::string& uid : *subdevices)
            if (const DeviceEntry* member = entryByUID(uid)) ids.push_back(ids_.idFor(member->uid));
        value.setArray(ids);
        return kAudioHardwareNoError;
    }
    case kGain:
    case kChannelMode:
    case kStatus: {
        if (!korvane) return kAudioHardwareUnknownPropertyError;
        const auto node = graph.nodes.find(entry->sinkNode);
        if (node == graph.nodes.end()) return kAudioHardwareBadDeviceError;
        const KorvaneSettings& settings = node->second.korvane;
        // Status can only be read; gain and mode can be set.
        value.settable = address.mSelector != kStatus;
        // A value the graph has not shown yet reads as 0.
        if (address.mSelector == kGain) value.object = PropertyList(settings.gainDb.value_or(0.0));
        if (address.mSelector == kChannelMode) value.object = PropertyList(settings.mode.value_or(0));
        if (address.mSelector == kStatus) {
            value.object = driver_.status(entry->sinkNode);
            // With no status from the driver, the error rides in value.status.
            if (!value.object) value.status = kAudioHardwareUnspecifiedError;
        }
        return kAudioHardwareNoError;
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

bool PipeWireHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    Lock lock(*connection_);
    PropertyValue value;
    // A property exists exactly when lookup answers it without error.
    return lookup(object, address, nullptr, value) == kAudioHardwareNoError;
}

OSStatus PipeWireHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              bool& settable) {
    Lock lock(*connection_);
    settable = false;
    PropertyValue value;
    const OSStatus status = lookup(object, address, nullptr, value);
    if (status == kAudioHardwareNoError) settable = value.settable;
    return status;
}

OSStatus PipeWireHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               const PropertyList* qualifier, std::uint32_t& size) {
    Lock lock(*connection_);
    size = 0;
    PropertyValue value;
    if (const OSStatus status = lookup(object, address, qualifier, value); status != kAudioHardwareNoError) return status;
    // The size is that of the same value getPropertyData would copy.
    return value.size(size);
}

OSStatus PipeWireHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           const PropertyList* qualifier, std::uint32_t& ioSize, void* data) {
    Lock lock(*connection_);
    PropertyValue value;
    if (const OSStatus status = lookup(object, address, qualifier, value); status != kAudioHardwareNoError) {
        ioSize = 0;
        return status;
    }
    return value.copyBytes(ioSize, data);
}

OSStatus PipeWireHardware::getPropertyObject(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             const PropertyList* qualifier, PropertyList& result) {
    Lock lock(*connection_);
    result = PropertyList();
    PropertyValue value;
    if (const OSStatus status = lookup(object, address, qualifier, value); status != kAudioHardwareNoError) return status;
    return value.takeObject(result);
}

OSStatus PipeWireHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           std::uint32_t size, const void* data) {
    Lock lock(*connection_);
    // Stream usage is write-only and lookup does not answer it, so it is handled before the
    // settable check.
    if (address.mSelector == kAudioDevicePropertyIOProcStreamUsage) return setStreamUsage(object, address.mScope, size, data);
    PropertyValue value;
    if (const OSStatus status = lookup(object, address, nullptr, value); status != kAudioHardwareNoError) return status;
    if (!value.settable) return kAudioHardwareIllegalOperationError;
    // Object-valued properties go through setPropertyObject. Raw data must be exactly as large as
    // the value reads back.
    if (value.object || size != value.bytes.size() || !data) return kAudioHardwareBadPropertySizeError;
    switch (address.mSelector) {
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice: {
        AudioObjectID id = 0;
        std::memcpy(&id, data, sizeof id);
        const Device* target = device(id);
        // Only a table device with a sink can become the default; aggregates are refused.
        if (!target || !target->entry || target->entry->sinkNode == 0) return kAudioHardwareBadDeviceError;
        return defaultOutput_.set(target->entry->uid);
    }
    case kAudioDevicePropertyNominalSampleRate: {
        double rate = 0;
        std::memcpy(&rate, data, sizeof rate);
        // The rate must exactly equal one of the contract's rates, even when the graph allows
        // others.
        if (std::find(contract::kSupportedRates.begin(), contract::kSupportedRates.end(), rate) == contract::kSupportedRates.end())
            return kAudioDeviceUnsupportedFormatError;
        // lookup marks the rate settable only for KORVANE, so entry is non-null here.
        const Device& korvane = *device(object);
        // The driver waits until nominalRate reports the new rate. That shows only once the node
        // is running with the new format or the graph's rate has changed.
        return driver_.setRate(korvane.entry->sinkNode, rate, [&] { return nominalRate(korvane) == rate; });
    }
    case kAudioDevicePropertyVolumeScalar: {
        float level = 0;
        std::memcpy(&level, data, sizeof level);
        // NaN and infinities are refused; other values are clamped, so 1.5 becomes 1.
        if (!std::isfinite(level)) return kAudioHardwareIllegalOperationError;
        return setVolume(*device(object)->entry, std::clamp(level, 0.0f, 1.0f));
    }
    case kAudioDevicePropertyMute: {
        std::uint32_t mute = 0;
        std::memcpy(&mute, data, sizeof mute);
        // Any nonzero value mutes.
        return setMute(*device(object)->entry, mute != 0);
    }
    default:
        return kAudioHardwareIllegalOperationError;
    }
}

OSStatus PipeWireHardware::setPropertyObject(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             const PropertyList& newValue) {
    Lock lock(*connection_);
    PropertyValue value;
    if (const OSStatus status = lookup(object, address, nullptr, value); status != kAudioHardwareNoError) return status;
    if (!value.settable || !value.object) return kAudioHardwareIllegalOperationError;
    // Only KORVANE's gain and mode are both settable and object-valued, so this device is KORVANE.
    const DeviceEntry& korvane = *device(object)->entry;
    if (address.mSelector == kGain) {
        const auto gain = newValue.real();
        if (!gain || !std::isfinite(*gain)) return kAudioHardwareIllegalOperationError;
        // Out-of-range gains are clamped, not refused, and the wait then looks for the clamped
        // value.
        const double clamped = std::clamp(*gain, contract::kMinimumGainDb, contract::kMaximumGainDb);
        return driver_.setParam(korvane.sinkNode, contract::kGainKey, clamped, [clamped](const KorvaneSettings& shown) {
            return shown.gainDb && std::abs(*shown.gainDb - clamped) < 1e-9;
        }, kWriteSeconds);
    }
    if (address.mSelector == kChannelMode) {
        const auto mode = newValue.integer();
        // Only modes 0 and 1 are accepted.
        if (!mode || (*mode != 0 && *mode != 1)) return kAudioHardwareIllegalOperationError;
        return driver_.setParam(korvane.sinkNode, contract::kModeKey, double(*mode),
                               [mode](const KorvaneSettings& shown) { return shown.mode == *mode; }, kWriteSeconds);
    }
    return kAudioHardwareIllegalOperationError;
}

// A level is shown at once and confirmed in the background: the caller (a knob being turned)
// never waits for the server's echo, and a refusal puts the server's own level back.
OSStatus PipeWireHardware::setVolume(const DeviceEntry& entry, float level) {
    const auto node = connection_->graph().nodes.find(entry.sinkNode);
    if (node == connection_->graph().nodes.end()) return kAudioHardwareBadDeviceError;
    // The scalar is cubed, the inverse of lookupDevice's cube root. Example: 0.5 sends 0.125 on
    // every channel.
    const float linear = level * level * level;
    // At least one value, even when the node has shown no channel volumes yet.
    const std::vector<float> volumes(std::max<std::size_t>(node->second.channelVolumes.size(), 1), linear);
    std::array<std::uint8_t, 1024> buffer;
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), std::uint32_t(buffer.size()));
    return setSinkLevel(entry,
                        static_cast<const spa_pod*>(spa_pod_builder_add_object(
                            &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_channelVolumes,
                            SPA_POD_Array(sizeof(float), SPA_TYPE_Float, std::uint32_t(volumes.size()), volumes.data()))),
                        volumes, std::nullopt);
}

OSStatus PipeWireHardware::setMute(const DeviceEntry& entry, bool mute) {
    std::array<std::uint8_t, 256> buffer;
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), std::uint32_t(buffer.size()));
    // Mute is sent alone, so the shown channel volumes stay as they are.
    return setSinkLevel(entry,
                        static_cast<const spa_pod*>(spa_pod_builder_add_object(
                            &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_mute, SPA_POD_Bool(mute))),
                        std::nullopt, mute);
}

OSStatus PipeWireHardware::setSinkLevel(const DeviceEntry& entry, const spa_pod* props,
                                        const std::optional<std::vector<float>>& volumes, std::optional<bool> mute) {
    // On failure, a down connection gives not-running and anything else gives bad-device.
    if (!connection_->setNodeParam(entry.sinkNode, SPA_PARAM_Props, props))
        return connection_->connected() ? kAudioHardwareBadDeviceError : kAudioHardwareNotRunningError;
    // Only the part written, volumes or mute, is shown at once; the other keeps the server's last
    // value.
    connection_->showWrittenLevel(entry.sinkNode, volumes, mute);
    return kAudioHardwareNoError;
}

}  // namespace korvane::pipewire_audio
