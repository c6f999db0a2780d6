/*
 * Turns the PipeWire graph into the device list. Audio sinks and sources with a node.name are
 * gathered. A sink is joined with a source of the opposite side either within a Device that has
 * exactly two such nodes, or, for nodes without a device.id, by the ".input" suffix. Each sink,
 * and each source left unjoined, becomes one DeviceEntry with its name, channel counts and
 * transport, and the list is sorted and deduplicated by UID. IdTable hands out rising object ids
 * per key and forgets keys no longer present.
 */
#include "pipewire_audio/device_table.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace korvane::pipewire_audio {

using namespace platform::audio;

namespace {

enum class Side { None, Sink, Source };

// Only these three media.class values count, so any other node, such as an application stream, is
// no device.
Side sideOf(const Node& node) {
    const std::string* mediaClass = Graph::property(node.props, "media.class");
    if (!mediaClass) return Side::None;
    if (*mediaClass == "Audio/Sink") return Side::Sink;
    if (*mediaClass == "Audio/Source" || *mediaClass == "Audio/Source/Virtual") return Side::Source;
    return Side::None;
}

// An empty value is treated as a missing one, so the fallback answers for both.
std::string valueOr(const Properties& props, const char* key, const std::string& fallback = {}) {
    const std::string* value = Graph::property(props, key);
    return value && !value->empty() ? *value : fallback;
}

// The Device a node names by device.id: only a whole number does ("7x" is no 7).
std::optional<std::uint32_t> deviceIdOf(const Node& node) {
    const std::string* text = Graph::property(node.props, "device.id");
    if (!text) return std::nullopt;
    std::uint32_t id = 0;
    // from_chars takes no sign, space or prefix, so "+7" or " 7" fail, and a value past 32 bits
    // gives result_out_of_range.
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), id);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return id;
}

// `output` is the port direction: a sink is counted by its input ports, a source by its output
// ports.
std::uint32_t channelsOf(const Graph& graph, const Node& node, bool output) {
    const auto ports = graph.channelPorts(node.id, output);
    if (!ports.empty()) return std::uint32_t(ports.size());
    // Ports come a moment after their node; until then the node's own word stands.
    const std::string channels = valueOr(node.props, "audio.channels");
    std::uint32_t count = 0;
    const auto [end, error] = std::from_chars(channels.data(), channels.data() + channels.size(), count);
    // An absent, non-numeric or partly numeric value, or one above 64, gives 0; for example "2"
    // gives 2, "2ch" gives 0 and "128" gives 0.
    return error == std::errc() && end == channels.data() + channels.size() && count <= 64 ? count : 0;
}

bool isHDMI(const Node& node) {
    const std::string profile = valueOr(node.props, "device.profile.name");
    const std::string name = valueOr(node.props, "node.name");
    return profile.starts_with("hdmi") || name.find(".hdmi-") != std::string::npos;
}

// The device's property is preferred when it is non-empty, else the node's. The checks run in
// order, so an HDMI node on a USB bus reports HDMI, and anything unmatched is Virtual.
FourCharCode transportOf(const Node& node, const DeviceObject* device) {
    const auto fromEither = [&](const char* key) {
        std::string value = device ? valueOr(device->props, key) : std::string();
        return value.empty() ? valueOr(node.props, key) : value;
    };
    const std::string bus = fromEither("device.bus");
    const std::string api = fromEither("device.api");
    if (bus == "bluetooth" || api == "bluez5") return kAudioDeviceTransportTypeBluetooth;
    if (isHDMI(node)) return kAudioDeviceTransportTypeHDMI;
    if (bus == "usb") return kAudioDeviceTransportTypeUSB;
    // udev gives a system-on-chip's codec no bus, only a path of "platform-...".
    if (bus == "pci" || bus == "platform" || fromEither("device.bus-path").starts_with("platform-") ||
        fromEither("device.form-factor") == "internal")
        return kAudioDeviceTransportTypeBuiltIn;
    return kAudioDeviceTransportTypeVirtual;
}

std::vector<std::string> subdevicesOf(const Node& node) {
    const std::string* text = Graph::property(node.props, kSubdevicesKey);
    if (!text) return {};
    // Parsed without exceptions: malformed text yields a discarded value that is no array, hence
    // an empty list; non-string elements are skipped.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    std::vector<std::string> uids;
    if (!json.is_array()) return uids;
    for (const auto& uid : json)
        if (uid.is_string()) uids.push_back(uid.get<std::string>());
    return uids;
}

}  // namespace

std::vector<const Port*> Graph::channelPorts(std::uint32_t node, bool output) const {
    std::vector<const Port*> found;
    std::vector<const Port*> monitors;
    for (const auto& [id, port] : ports)
        if (port.node == node && port.output == output) (port.monitor ? monitors : found).push_back(&port);
    // A virtual source (a null sink presented as a source) gives its channels out as monitors.
    if (found.empty() && output) found = std::move(monitors);
    // Sorted by port index, so the count and order follow the channels and not the map's order.
    std::sort(found.begin(), found.end(), [](const Port* a, const Port* b) { return a->index < b->index; });
    return found;
}

// A linear scan; with two nodes of one name, the first met in the map's order answers.
const Node* Graph::nodeNamed(const std::string& name) const {
    for (const auto& [id, node] : nodes)
        if (const std::string* own = property(node.props, "node.name"); own && *own == name) return &node;
    return nullptr;
}

std::vector<DeviceEntry> buildDeviceTable(const Graph& graph) {
    // The sinks and sources of each Device, and the nodes of no Device by name.
    std::map<std::uint32_t, std::vector<const Node*>> byDevice;
    std::map<std::string, const Node*> byName;
    std::vector<const Node*> candidates;
    for (const auto& [id, node] : graph.nodes) {
        // Nodes without a side or a node.name cannot be a device and take part in no pairing.
        if (sideOf(node) == Side::None || valueOr(node.props, "node.name").empty()) continue;
        candidates.push_back(&node);
        // emplace keeps the first node seen under a name, so byName never switches to a later
        // duplicate.
        byName.emplace(valueOr(node.props, "node.name"), &node);
        if (const auto device = deviceIdOf(node); device && graph.devices.contains(*device))
            byDevice[*device].push_back(&node);
    }

    // A node's partner in a joined device, or null. A node that carries a device.id joins only
    // within that Device, and by name only a node that carries none: so the relation is
    // symmetric, and no node is listed twice.
    const auto partnerOf = [&](const Node& node) -> const Node* {
        // The presence of device.id decides, not its parse: an unparseable id gives no Device
        // match and also bars joining by name.
        if (Graph::property(node.props, "device.id")) {
            const auto device = deviceIdOf(node);
            const auto members = device ? byDevice.find(*device) : byDevice.end();
            // Exactly two members only; a Device with a sink, a source and a second sink joins
            // none of them.
            if (members == byDevice.end() || members->second.size() != 2) return nullptr;
            const Node* other = members->second[0] == &node ? members->second[1] : members->second[0];
            return sideOf(*other) != sideOf(node) ? other : nullptr;
        }
        const std::string name = valueOr(node.props, "node.name");
        const bool sink = sideOf(node) == Side::Sink;
        // Sink "x" seeks source "x.input", and source "x.input" seeks "x"; a source without the
        // suffix seeks nothing.
        const std::string partnerName = sink ? name + kPairedSourceSuffix
                                             : (name.ends_with(kPairedSourceSuffix)
                                                    ? name.substr(0, name.size() - std::string_view(kPairedSourceSuffix).size())
                                                    : std::string());
        const auto it = partnerName.empty() ? byName.end() : byName.find(partnerName);
        if (it == byName.end() || Graph::property(it->second->props, "device.id")) return nullptr;
        return sideOf(*it->second) != sideOf(node) ? it->second : nullptr;
    };

    std::vector<DeviceEntry> table;
    for (const Node* node : candidates) {
        const Node* partner = partnerOf(*node);
        // A joined source is skipped here, since its entry is made when its sink is reached.
        if (partner && sideOf(*node) == Side::Source) continue;  // listed with its sink
        const Node* sink = sideOf(*node) == Side::Sink ? node : nullptr;
        const Node* source = sink ? partner : node;
        const Node& main = sink ? *sink : *source;

        DeviceEntry entry;
        entry.uid = valueOr(main.props, "node.name");
        const DeviceObject* device = nullptr;
        if (const auto number = deviceIdOf(main))
            if (const auto it = graph.devices.find(*number); it != graph.devices.end()) device = &it->second;
        const std::string nodeName = valueOr(main.props, "node.description", valueOr(main.props, "node.nick", entry.uid));
        // Only a joined pair with a Device takes the Device's description; a lone node keeps
        // description, then nick, then UID.
        entry.name = partner && device ? valueOr(device->props, "device.description", nodeName) : nodeName;
        entry.sinkNode = sink ? sink->id : 0;
        entry.sourceNode = source ? source->id : 0;
        entry.outputChannels = sink ? channelsOf(graph, *sink, false) : 0;
        entry.inputChannels = source ? channelsOf(graph, *source, true) : 0;
        entry.korvane = entry.uid == kKorvaneSink;
        entry.subdeviceUIDs = subdevicesOf(main);
        // KORVANE comes first, then any node listing subdevices, and only then the bus-based
        // transport.
        entry.transport = entry.korvane                  ? kAudioDeviceTransportTypeVirtual
                          : !entry.subdeviceUIDs.empty() ? kAudioDeviceTransportTypeAggregate
                                                         : transportOf(main, device);
        table.push_back(std::move(entry));
    }
    // Stable, over candidates in node id order: of two nodes of one name (a misconfigured
    // session), one UID for two devices, the first keeps it on every rebuild, and the other is left
    // out rather than answering for the wrong device.
    std::stable_sort(table.begin(), table.end(), [](const DeviceEntry& a, const DeviceEntry& b) { return a.uid < b.uid; });
    // unique keeps the first of adjacent equal UIDs, which after the stable sort is the first
    // candidate.
    table.erase(std::unique(table.begin(), table.end(),
                            [](const DeviceEntry& a, const DeviceEntry& b) { return a.uid == b.uid; }),
                table.end());
    return table;
}

AudioObjectID IdTable::idFor(const std::string& key) {
    // try_emplace leaves an existing key untouched, so next_ moves only for a new key: the first
    // keys get 32, then 33, and a key dropped and seen again gets the next unused number.
    const auto [it, added] = ids_.try_emplace(key, next_);
    if (added) keys_.emplace(next_++, key);
    return it->second;
}

void IdTable::retainOnly(const std::set<std::string>& keep) {
    for (auto it = ids_.begin(); it != ids_.end();) {
        if (keep.contains(it->first)) {
            ++it;
            continue;
        }
        // Both maps are erased together, so keyOf answers null for a forgotten id.
        keys_.erase(it->second);
        it = ids_.erase(it);
    }
}

const std::string* IdTable::keyOf(AudioObjectID id) const {
    const auto it = keys_.find(id);
    return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace korvane::pipewire_audio
