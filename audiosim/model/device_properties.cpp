// Property access of the device model: what each object answers, and what a write may change.
#include "audiosim/model/device_model.h"

#include "contract/korvane_contract.h"

#include "audiosim/model/device_records.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audiosim {

using namespace platform::audio;

namespace {
// The three KORVANE selectors come from the shared contract, so lookup and setPropertyObject
// answer exactly the codes that the contract defines.
constexpr FourCharCode kGain = korvane::contract::kGainSelector;
constexpr FourCharCode kChannelMode = korvane::contract::kChannelModeSelector;
constexpr FourCharCode kStatus = korvane::contract::kStatusSelector;
}  // namespace

bool DeviceModel::settle(Device& device) {
    if (!device.pendingRate || clock_.uptime() < device.pendingRateAt) return false;
    device.nominalRate = *device.pendingRate;
    device.pendingRate.reset();
    return true;
}

namespace {

// True only for input or output scope. Global and every other scope are refused by the
// per-direction stream properties.
bool isDirection(FourCharCode scope) {
    return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

// Describes packed linear PCM with one frame per packet. Int16 takes 2 bytes per sample and both
// float forms take 4. For example, Int16 with 2 channels at 48000 gives 4 bytes per frame and per
// packet, and 16 bits per channel.
AudioStreamBasicDescription formatOf(SampleFormat format, std::uint32_t channels, double rate) {
    AudioStreamBasicDescription description;
    description.mSampleRate = rate;
    description.mFormatID = kAudioFormatLinearPCM;
    const std::uint32_t bytes = format == SampleFormat::Int16 ? 2 : 4;
    switch (format) {
    case SampleFormat::Float32:
        description.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
        break;
    case SampleFormat::Float32BigEndian:
        description.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked;
        break;
    case SampleFormat::Int16:
        description.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
        break;
    }
    // Packed interleaved frames with one frame per packet, so the packet and frame byte counts are
    // the same product.
    description.mBytesPerPacket = bytes * channels;
    description.mFramesPerPacket = 1;
    description.mBytesPerFrame = bytes * channels;
    description.mChannelsPerFrame = channels;
    description.mBitsPerChannel = 8 * bytes;
    return description;
}

}  // namespace

// Searches only devices this client can see: a device is skipped unless visibleDevice returns that
// very device for its id. Each device's input streams are tried before its output streams. On a
// match the owning device goes to *owner; otherwise *owner is left untouched and nullptr is
// returned.
const DeviceModel::Stream* DeviceModel::findStream(ClientId client, AudioObjectID id, const Device** owner) {
    for (auto& d : devices_) {
        if (visibleDevice(client, d->id) != d.get()) continue;
        for (const auto* list : {&d->inputs, &d->outputs})
            for (const auto& s : *list)
                if (s.id == id) {
                    *owner = d.get();
                    return &s;
                }
    }
    return nullptr;
}

// The one read path behind every public getter and setter, which call it under mutex_. It resolves
// the object as the system object, then as a stream, then as a device. It fills value with the
// answer and whether it may be written, and returns an error code for an unknown object or
// property. Only the UID translation uses qualifier.
OSStatus DeviceModel::lookup(ClientId client, AudioObjectID object, const AudioObjectPropertyAddress& address,
                             const PropertyList* qualifier, PropertyValue& value) {
    const FourCharCode selector = address.mSelector;
    if (object == kAudioObjectSystemObject) {
        switch (selector) {
        case kAudioHardwarePropertyDevices:
            value.setArray(visibleDevices(client));
            return kAudioHardwareNoError;
        case kAudioHardwarePropertyTranslateUIDToDevice: {
            // A missing or non-string qualifier puts the error in value.status, not in the return
            // code. hasProperty passes no qualifier and so still reports the property as present.
            if (!qualifier || !qualifier->string()) {
                value.status = kAudioHardwareBadPropertySizeError;
                return kAudioHardwareNoError;
            }
            const Device* device = findDevice(*qualifier->string());
            // An unknown UID, or one that belongs to a device this client cannot see, answers 0
            // instead of an error.
            value.set<AudioObjectID>(device && visibleDevice(client, device->id) ? device->id : 0);
            return kAudioHardwareNoError;
        }
        case kAudioHardwarePropertyDefaultOutputDevice:
        case kAudioHardwarePropertyDefaultSystemOutputDevice:
            // Both default outputs share this case, and the selector chooses which member is
            // reported. Both are marked settable, and setPropertyData checks the new id.
            value.set<AudioObjectID>(selector == kAudioHardwarePropertyDefaultOutputDevice ? defaultOutput_
                                                                                            : defaultSystemOutput_);
            value.settable = true;
            return kAudioHardwareNoError;
        default:
            return kAudioHardwareUnknownPropertyError;
        }
    }

    // Stream ids are tried before device ids. A stream answers only its virtual format, using its
    // owner's nominalRate. This path does not call settle, so it shows the rate as last settled by
    // a device read or by an immediate write.
    if (const Device* owner = nullptr; const Stream* stream = findStream(client, object, &owner)) {
        if (selector != kAudioStreamPropertyVirtualFormat) return kAudioHardwareUnknownPropertyError;
        value.set(formatOf(stream->format, stream->channels, owner->nominalRate));
        return kAudioHardwareNoError;
    }

    Device* device = visibleDevice(client, object);
    // An id that is neither the system object, a visible stream nor a visible device is a bad
    // object, not an unknown property.
    if (!device) return kAudioHardwareBadObjectError;
    // Any read of a device first applies a due rate change and publishes it, so a delayed write
    // becomes visible on the first device read after its deadline.
    if (settle(*device)) publish();
    const bool korvane = device->config.korvane;
    switch (selector) {
    case kAudioDevicePropertyDeviceUID:
        value.object = PropertyList(device->config.uid);
        return kAudioHardwareNoError;
    case kAudioObjectPropertyName:
        value.object = PropertyList(device->config.name);
        return kAudioHardwareNoError;
    case kAudioDevicePropertyTransportType:
        value.set<std::uint32_t>(device->config.transport);
        return kAudioHardwareNoError;
    case kAudioDevicePropertyNominalSampleRate:
        value.set<double>(nominalRate(*device));
        // Aggregates report a rate but refuse writes, so setPropertyData never reaches the rate
        // case for them.
        value.settable = !device->aggregate;
        return kAudioHardwareNoError;
    case kAudioDevicePropertyAvailableNominalSampleRates: {
        // An aggregate lists the rates of its clock device, found by clockUID. If no device has
        // that UID, the list is empty.
        const Device* clockDevice = device->aggregate ? findDevice(device->clockUID) : device;
        value.setArray(clockDevice ? clockDevice->config.rates : std::vector<AudioValueRange>{});
        return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyBufferFrameSize:
        value.set<std::uint32_t>(bufferFrames(*device));
        return kAudioHardwareNoError;
    case kAudioDevicePropertyStreamConfiguration: {
        if (!isDirection(address.mScope)) return kAudioHardwareUnknownPropertyError;
        // isDirection has already ruled out other scopes, so anything that is not input scope here
        // means output.
        const auto list = streams(*device, address.mScope == kAudioObjectPropertyScopeInput);
        // The buffer is sized by audioBufferListSize for the stream count and zero-filled, so each
        // buffer's data pointer and byte size stay zero. Only mNumberChannels is set. For example,
        // two output streams of 2 and 8 channels give mNumberBuffers 2 with channel counts 2 and
        // 8.
        value.bytes.assign(audioBufferListSize(std::uint32_t(list.size())), std::byte{0});
        auto* buffers = reinterpret_cast<AudioBufferList*>(value.bytes.data());
        buffers->mNumberBuffers = std::uint32_t(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) buffers->mBuffers[i].mNumberChannels = list[i]->channels;
        return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyStreams: {
        if (!isDirection(address.mScope)) return kAudioHardwareUnknownPropertyError;
        std::vector<AudioObjectID> ids;
        for (const Stream* s : streams(*device, address.mScope == kAudioObjectPropertyScopeInput)) ids.push_back(s->id);
        value.setArray(ids);
        return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyDeviceIsRunningSomewhere:
        value.set<std::uint32_t>(runningSomewhere(*device) ? 1 : 0);
        return kAudioHardwareNoError;
    case kAudioDevicePropertyVolumeScalar: {
        // Volume exists only in output scope, and only at an element that matches a configured
        // control. The settable flag is that control's own.
        if (address.mScope != kAudioObjectPropertyScopeOutput) return kAudioHardwareUnknownPropertyError;
        const auto it = std::find_if(device->volumes.begin(), device->volumes.end(),
                                     [&](const VolumeControl& v) { return v.element == address.mElement; });
        if (it == device->volumes.end()) return kAudioHardwareUnknownPropertyError;
        value.set<float>(it->value);
        value.settable = it->settable;
        return kAudioHardwareNoError;
    }
    case kAudioAggregateDevicePropertyFullSubDeviceList: {
        if (!device->aggregate) return kAudioHardwareUnknownPropertyError;
        // The full list answers the configured UIDs in order as a string array. The active list
        // answers the object ids from members().
        PropertyList::Array uids(device->subDeviceUIDs.begin(), device->subDeviceUIDs.end());
        value.object = PropertyList(std::move(uids));
        return kAudioHardwareNoError;
    }
    case kAudioAggregateDevicePropertyActiveSubDeviceList: {
        if (!device->aggregate) return kAudioHardwareUnknownPropertyError;
        std::vector<AudioObjectID> ids;
        for (const Device* member : members(*device)) ids.push_back(member->id);
        value.setArray(ids);
        return kAudioHardwareNoError;
    }
    case kGain:
        // KORVANE selectors exist only on the KORVANE device and are unknown elsewhere. Gain and
        // channel mode are object values marked settable, so writes must come through
        // setPropertyObject; setPropertyData refuses object values.
        if (!korvane) return kAudioHardwareUnknownPropertyError;
        value.object = PropertyList(device->gainDb);
        value.settable = true;
        return kAudioHardwareNoError;
    case kChannelMode:
        if (!korvane) return kAudioHardwareUnknownPropertyError;
        value.object = PropertyList(device->channelMode);
        value.settable = true;
        return kAudioHardwareNoError;
    case kStatus: {
        if (!korvane) return kAudioHardwareUnknownPropertyError;
        // Dereferences device->audio with no check, so every KORVANE device needs its audio state.
        const DeviceAudio& audio = *device->audio;
        const auto peaks = audio.korvane.latestPeaks();
        // Seven numbers in fixed order: the four latest peaks, the processor's write count, the
        // read count (a relaxed load), then a constant 0.0.
        value.object = PropertyList(PropertyList::Array{
            double(peaks[0]), double(peaks[1]), double(peaks[2]), double(peaks[3]), double(audio.korvane.writeCount()),
            double(audio.korvaneReads.load(std::memory_order_relaxed)), 0.0});
        return kAudioHardwareNoError;
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

// True only if lookup succeeds with no qualifier. Unlike the other entry points, this one does not
// consult fault().
bool DeviceModel::hasProperty(ClientId client, AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::lock_guard lock(mutex_);
    PropertyValue value;
    return lookup(client, object, address, nullptr, value) == kAudioHardwareNoError;
}

OSStatus DeviceModel::isPropertySettable(ClientId client, AudioObjectID object,
                                         const AudioObjectPropertyAddress& address, bool& settable) {
    std::lock_guard lock(mutex_);
    settable = false;
    // An injected status other than 0 is returned as is; nullopt or 0 lets the call go on. On any
    // failure settable stays false.
    if (const auto status = fault(Operation::Settable, object, address); status && *status != 0) return *status;
    PropertyValue value;
    const OSStatus status = lookup(client, object, address, nullptr, value);
    if (status == kAudioHardwareNoError) settable = value.settable;
    return status;
}

OSStatus DeviceModel::getPropertyDataSize(ClientId client, AudioObjectID object,
                                          const AudioObjectPropertyAddress& address, const PropertyList* qualifier,
                                          std::uint32_t& size) {
    std::lock_guard lock(mutex_);
    size = 0;
    // The size comes from the same value that a data read would copy, so the size and the data
    // agree while nothing changes between the two calls.
    if (const auto status = fault(Operation::Size, object, address); status && *status != 0) return *status;
    PropertyValue value;
    if (const OSStatus status = lookup(client, object, address, qualifier, value); status != kAudioHardwareNoError)
        return status;
    return value.size(size);
}

OSStatus DeviceModel::getPropertyData(ClientId client, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      const PropertyList* qualifier, std::uint32_t& ioSize, void* data) {
    std::lock_guard lock(mutex_);
    if (const auto status = fault(Operation::Get, object, address); status && *status != 0) {
        // ioSize is zeroed on every failure, so the caller sees no bytes reported.
        ioSize = 0;
        return *status;
    }
    PropertyValue value;
    if (const OSStatus status = lookup(client, object, address, qualifier, value); status != kAudioHardwareNoError) {
        ioSize = 0;
        return status;
    }
    return value.copyBytes(ioSize, data);
}

OSStatus DeviceModel::getPropertyObject(ClientId client, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        const PropertyList* qualifier, PropertyList& result) {
    std::lock_guard lock(mutex_);
    result = PropertyList();
    // Unlike the other entry points, an injected 0 also stops here. It returns success with result
    // left as the empty PropertyList.
    if (const auto status = fault(Operation::Get, object, address)) return *status;  // 0: answers null
    PropertyValue value;
    if (const OSStatus status = lookup(client, object, address, qualifier, value); status != kAudioHardwareNoError)
        return status;
    return value.takeObject(result);
}

// Writes raw bytes to a property that lookup finds, marks settable and answers as bytes. size must
// equal the byte size of the current value: 8 for a rate, 4 for a volume or an object id. An
// object-valued property is refused as a bad size.
OSStatus DeviceModel::setPropertyData(ClientId client, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      std::uint32_t size, const void* data) {
    std::lock_guard lock(mutex_);
    if (const auto status = fault(Operation::Set, object, address); status && *status != 0) return *status;
    PropertyValue value;
    if (const OSStatus status = lookup(client, object, address, nullptr, value); status != kAudioHardwareNoError)
        return status;
    if (!value.settable) return kAudioHardwareIllegalOperationError;
    if (value.object || size != value.bytes.size() || !data) return kAudioHardwareBadPropertySizeError;

    switch (address.mSelector) {
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice: {
        AudioObjectID id = 0;
        std::memcpy(&id, data, sizeof id);
        const Device* device = visibleDevice(client, id);
        // The new default must be visible to this client and have at least one output stream. An
        // id that names no visible device gives null and so BadDeviceError.
        if (!device || streams(*device, false).empty()) return kAudioHardwareBadDeviceError;
        (address.mSelector == kAudioHardwarePropertyDefaultOutputDevice ? defaultOutput_ : defaultSystemOutput_) = id;
        return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyNominalSampleRate: {
        double rate = 0;
        std::memcpy(&rate, data, sizeof rate);
        // lookup has already accepted this object as a visible device with a settable rate, so
        // visibleDevice cannot return null here.
        Device& device = *visibleDevice(client, object);
        const auto& rates = device.config.rates;
        // The rate must be finite and lie inside one of the device's own configured ranges, ends
        // included. For example, the ranges {44100,44100} and {48000,48000} accept 48000 and
        // reject 47999.
        if (!std::isfinite(rate) || std::none_of(rates.begin(), rates.end(), [rate](const AudioValueRange& r) {
                return r.mMinimum <= rate && rate <= r.mMaximum;
            }))
            return kAudioDeviceUnsupportedFormatError;
        // Only a KORVANE device with a positive delay defers the change: the rate waits in
        // pendingRate until settle applies it. A second deferred write replaces the first and
        // restarts the delay. Every other device takes the rate at once, drops any pending rate
        // and publishes.
        if (device.config.korvane && device.config.rateChangeDelay > 0) {
            device.pendingRate = rate;
            device.pendingRateAt = clock_.uptime() + device.config.rateChangeDelay;
        } else {
            device.nominalRate = rate;
            device.pendingRate.reset();
            publish();
        }
        return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyVolumeScalar: {
        float level = 0;
        std::memcpy(&level, data, sizeof level);
        // Non-finite levels are refused. Finite ones are clamped into [0,1], so 1.5 is stored as
        // 1.0 and -0.2 as 0.0. lookup has already checked that a control exists at this element.
        if (!std::isfinite(level)) return kAudioHardwareIllegalOperationError;
        Device& device = *visibleDevice(client, object);
        for (auto& control : device.volumes)
            if (control.element == address.mElement) control.value = std::clamp(level, 0.0f, 1.0f);
        return kAudioHardwareNoError;
    }
    default:
        return kAudioHardwareIllegalOperationError;
    }
}

OSStatus DeviceModel::setPropertyObject(ClientId client, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        const PropertyList& newValue) {
    std::lock_guard lock(mutex_);
    if (const auto status = fault(Operation::Set, object, address); status && *status != 0) return *status;
    PropertyValue value;
    if (const OSStatus status = lookup(client, object, address, nullptr, value); status != kAudioHardwareNoError)
        return status;
    // Only settable object-valued properties get past here, which among devices are KORVANE gain
    // and channel mode.
    if (!value.settable || !value.object) return kAudioHardwareIllegalOperationError;
    Device& device = *visibleDevice(client, object);
    if (address.mSelector == kGain) {
        const auto gain = newValue.real();
        if (!gain || !std::isfinite(*gain)) return kAudioHardwareIllegalOperationError;
        // Stores what setGainDb returns rather than the requested number, so a later read shows
        // the gain the processor accepted.
        device.gainDb = device.audio->korvane.setGainDb(*gain);
        return kAudioHardwareNoError;
    }
    if (address.mSelector == kChannelMode) {
        const auto mode = newValue.integer();
        // The mode must be the integer 0 or 1. The model field and the processor are both updated,
        // so reads and audio agree.
        if (!mode || (*mode != 0 && *mode != 1)) return kAudioHardwareIllegalOperationError;
        device.channelMode = *mode;
        device.audio->korvane.setMode(korvane::virtual_device::ChannelMode(*mode));
        return kAudioHardwareNoError;
    }
    return kAudioHardwareIllegalOperationError;
}

}  // namespace audiosim
