// The graph as the registry and the bound objects' events tell it: globals bound and let go, and
// each event read into the connection's Graph.
#include "pipewire_audio/graph_bound.h"

#include "contract/korvane_props.h"
#include "contract/session_defaults.h"

#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace korvane::pipewire_audio {

namespace {

// How long a level written here outranks the server's other echoes.
constexpr auto kAskedLevelHolds = std::chrono::seconds(2);

// Copies every item of the dict into a map, skipping any item whose key or value is null; a null
// dict gives an empty map, and a repeated key keeps its last value.
Properties propertiesOf(const spa_dict* dict) {
    Properties props;
    if (!dict) return props;
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) {
        if (item->key && item->value) props[item->key] = item->value;
    }
    return props;
}

// Reads a leading unsigned decimal number and ignores whatever text follows it, so "42" and "42x"
// both give 42. A missing key, text that does not start with a digit, or a number too large for 32
// bits gives nothing.
std::optional<std::uint32_t> numberIn(const Properties& props, const char* key) {
    const std::string* text = Graph::property(props, key);
    std::uint32_t value = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc()) return std::nullopt;
    return value;
}

// Whether a level the server shows is the one asked (`asked`): the asked one is cleared then; an
// earlier write's echo, while it waits, is not taken.
template <class Level, class Same>
bool takeShown(std::optional<Level>& asked, const Level& shown, std::chrono::steady_clock::time_point askedAt, Same same) {
    // With no level pending from this process, whatever the server shows is taken.
    if (!asked) return true;
    // The wait ends when the server shows the asked level, or when the ask is more than 2 s old,
    // and then the shown level is taken even if it differs. For example, if {0.5, 0.5} is asked at
    // t, an echo of {0.3, 0.3} at t+0.1 s is passed over, but the same echo at t+2.1 s is taken.
    if (same(*asked, shown) || std::chrono::steady_clock::now() - askedAt > kAskedLevelHolds) {
        asked.reset();
        return true;
    }
    return false;
}

// A pod that is not a Props object is ignored. Within a Props object only volumes, mute and
// KORVANE's params are read, and each key is handled on its own.
void readProps(const spa_pod* pod, Node& node) {
    if (!spa_pod_is_object_type(pod, SPA_TYPE_OBJECT_Props)) return;
    const auto* object = reinterpret_cast<const spa_pod_object*>(pod);
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        switch (prop->key) {
        case SPA_PROP_channelVolumes: {
            // At most 64 channels are copied, so the rest of a longer array is dropped.
            float volumes[64];
            const std::uint32_t count = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, volumes, 64);
            // An empty array, or a value that is not a float array, leaves the node's volumes as
            // they were.
            if (count == 0) break;
            std::vector<float> shown(volumes, volumes + count);
            if (takeShown(node.askedVolumes, shown, node.askedAt, sameVolumes)) node.channelVolumes = std::move(shown);
            break;
        }
        case SPA_PROP_mute: {
            bool mute = false;
            // spa_pod_get_bool returns 0 on success, and takeShown is only consulted after that. A
            // value that is not a bool therefore neither changes mute nor clears a pending ask.
            if (spa_pod_get_bool(&prop->value, &mute) == 0 &&
                takeShown(node.askedMute, mute, node.askedAt, std::equal_to<bool>()))
                node.mute = mute;
            break;
        }
        case SPA_PROP_params: {
            // Only the fields present in this value overwrite the node's settings. A partial
            // update such as a rate alone keeps the gain and mode published earlier.
            const contract::SettingsParams shown = contract::readSettingsParams(&prop->value);
            if (shown.gainDb) node.korvane.gainDb = shown.gainDb;
            if (shown.mode) node.korvane.mode = shown.mode;
            if (shown.rate) node.korvane.rate = *shown.rate;
            break;
        }
        default:
            break;
        }
    }
}

// A null pod, any format other than raw audio, or a zero rate clears formatRate, so a node without
// a usable negotiated format shows no rate.
void readFormat(const spa_pod* pod, Node& node) {
    uint32_t mediaType = 0;
    uint32_t mediaSubtype = 0;
    spa_audio_info_raw info{};
    if (!pod || spa_format_parse(pod, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_audio ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_audio_raw_parse(pod, &info) < 0 || info.rate == 0) {
        node.formatRate.reset();
        return;
    }
    node.formatRate = info.rate;
}

// Keys it does not know are parsed as numbers and then ignored.
void readClockSetting(ClockSettings& clock, const char* key, const char* value) {
    const std::string_view name(key);
    if (name == "clock.allowed-rates") {
        // The list is rebuilt from scratch each time, so rates from an earlier value never linger.
        // A null value leaves the list empty.
        clock.allowedRates.clear();
        // "[ 44100 48000 ]": numbers apart by spaces or commas.
        for (const char* p = value ? value : ""; *p;) {
            std::uint32_t rate = 0;
            const auto [end, error] = std::from_chars(p, p + std::strlen(p), rate);
            if (error == std::errc() && rate > 0) clock.allowedRates.push_back(rate);
            p = end == p ? p + 1 : end;
        }
        return;
    }
    std::uint32_t number = 0;
    // A null or unparsable value leaves every setting as it was.
    if (!value || std::from_chars(value, value + std::strlen(value), number).ec != std::errc()) return;
    // The rate and quantum must be positive. The forced values may be 0, which graphRate reads as
    // "not forced".
    if (name == "clock.rate" && number > 0) clock.rate = number;
    if (name == "clock.quantum" && number > 0) clock.quantum = number;
    if (name == "clock.force-quantum") clock.forceQuantum = number;
    if (name == "clock.force-rate") clock.forceRate = number;
}

}  // namespace

// Only asynchronous results carry a sequence number that a later server error can name, so
// synchronous ones are not recorded. Only the 16 latest are kept, and an error naming an older
// write is not counted as a refusal.
void GraphConnection::Bound::noteWrite(int result) {
    if (!SPA_RESULT_IS_ASYNC(result)) return;
    writes.push_back(SPA_RESULT_ASYNC_SEQ(result));
    if (writes.size() > 16) writes.pop_front();
}

// An error whose sequence is not a recorded write, such as one from a param enumeration, is
// ignored. A refusal raises the counter that awaitAnswer compares. For a node, it also drops the
// pending asks and enumerates Props again, so the level shown at once gives way to the server's
// real one.
void GraphConnection::Bound::proxyError(void* data, int seq, int res, const char* message) {
    auto* self = static_cast<Bound*>(data);
    if (std::find(self->writes.begin(), self->writes.end(), seq) == self->writes.end()) return;
    ++self->refusals;
    std::fprintf(stderr, "PipeWire refused a change of object %u: %s\n", self->id,
                 message ? message : spa_strerror(res));
    if (const auto it = self->owner->graph_.nodes.find(self->id); it != self->owner->graph_.nodes.end()) {
        it->second.askedVolumes.reset();
        it->second.askedMute.reset();
        pw_node_enum_params(reinterpret_cast<pw_node*>(self->proxy), 0, SPA_PARAM_Props, 0, UINT32_MAX, nullptr);
    }
    self->owner->signal();
}

// The events table is static, so it stays alive as long as any hook points at it.
void GraphConnection::Bound::listenForErrors() {
    static const pw_proxy_events kProxyEvents = {.version = PW_VERSION_PROXY_EVENTS, .error = &proxyError};
    pw_proxy_add_listener(proxy, &proxyListener, &kProxyEvents, this);
}

// Both hooks are removed before the proxy is destroyed, so the Bound can be freed right after this
// call.
void GraphConnection::Bound::release() {
    spa_hook_remove(&listener);
    spa_hook_remove(&proxyListener);
    pw_proxy_destroy(proxy);
}

// Props are replaced only when the change mask names them. structureVersion_ counts a change only
// when the content actually differs, so a repeated identical info is not a change of structure.
// The running state is read from every info.
void GraphConnection::Bound::nodeInfo(void* data, const pw_node_info* info) {
    auto* self = static_cast<Bound*>(data);
    const auto it = self->owner->graph_.nodes.find(self->id);
    if (it == self->owner->graph_.nodes.end()) return;
    Node& node = it->second;
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
        Properties props = propertiesOf(info->props);
        if (props != node.props) ++self->owner->structureVersion_;
        node.props = std::move(props);
    }
    node.running = info->state == PW_NODE_STATE_RUNNING;
    self->owner->signal();
}

// Only Props and Format are read, and a null param is ignored. Every param wakes waiters, but only
// Props, which carry levels and KORVANE's settings, notifies users.
void GraphConnection::Bound::nodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* self = static_cast<Bound*>(data);
    const auto it = self->owner->graph_.nodes.find(self->id);
    if (it == self->owner->graph_.nodes.end() || !param) return;
    if (id == SPA_PARAM_Props) readProps(param, it->second);
    if (id == SPA_PARAM_Format) readFormat(param, it->second);
    self->owner->signal();
    if (id == SPA_PARAM_Props) self->owner->notifyUsers();
}

// Waiters are signalled even when the device is unknown or its props did not change.
void GraphConnection::Bound::deviceInfo(void* data, const pw_device_info* info) {
    auto* self = static_cast<Bound*>(data);
    const auto it = self->owner->graph_.devices.find(self->id);
    if (it != self->owner->graph_.devices.end() && (info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS)) {
        Properties props = propertiesOf(info->props);
        if (props != it->second.props) ++self->owner->structureVersion_;
        it->second.props = std::move(props);
    }
    self->owner->signal();
}

// The same handler serves all three metadata objects, so each event is routed by the name of the
// object it came from.
int GraphConnection::Bound::metadataProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value) {
    (void)type;
    auto* self = static_cast<Bound*>(data);
    Graph& graph = self->owner->graph_;
    const std::string& name = self->metadataName;
    // A null key clears every key of the subject, so both defaults are reset then. Users are told
    // of any change to the session defaults.
    if (name == contract::kSessionMetadataName && subject == PW_ID_CORE) {
        if (!key || std::string_view(key) == contract::kDefaultSinkKey)
            graph.defaultSink = value ? contract::nameIn(value) : std::nullopt;
        if (!key || std::string_view(key) == contract::kConfiguredSinkKey)
            graph.configuredSink = value ? std::optional<std::string>(value) : std::nullopt;
        self->owner->notifyUsers();
    } else if (name == "settings" && subject == PW_ID_CORE && key) {
        readClockSetting(graph.clock, key, value);
    } else if (name == contract::kMetadataName) {
        // A null key clears every key of the subject.
        const auto is = [&](const char* wanted) { return !key || std::string_view(key) == wanted; };
        // A null value, or the null key that clears all keys, removes the subject's entry;
        // otherwise the entry is replaced.
        const auto keep = [&](std::map<std::uint32_t, std::string>& bySubject) {
            if (value && key)
                bySubject[subject] = value;
            else
                bySubject.erase(subject);
        };
        // The default holder is read only from the core subject, whereas leases and status are
        // kept for each subject.
        if (subject == PW_ID_CORE && is(contract::kDefaultHolderKey))
            graph.defaultHolder = value && key ? std::optional<std::string>(value) : std::nullopt;
        if (is(contract::kDefaultLeaseKey)) keep(graph.defaultLeases);
        if (is(contract::kStatusKey)) keep(graph.korvaneStatus);
    }
    // Every property event wakes waiters, including those from metadata this code does not read.
    self->owner->signal();
    return 0;
}

// Ports are recorded without being bound. Nodes are always recorded but bound only when their
// media class starts with "Audio/". Devices are always bound. Metadata objects are bound only
// under the three names this code reads, and any other type is ignored. The Bound is stored only
// after its bind succeeds; if the bind fails, the node or device record stays without events.
void GraphConnection::bindGlobal(std::uint32_t id, const char* type, const spa_dict* dict) {
    static const pw_node_events kNodeEvents = {
        .version = PW_VERSION_NODE_EVENTS, .info = &Bound::nodeInfo, .param = &Bound::nodeParam};
    static const pw_device_events kDeviceEvents = {.version = PW_VERSION_DEVICE_EVENTS, .info = &Bound::deviceInfo};
    static const pw_metadata_events kMetadataEvents = {.version = PW_VERSION_METADATA_EVENTS,
                                                       .property = &Bound::metadataProperty};
    const std::string_view kind(type ? type : "");
    Properties props = propertiesOf(dict);
    auto bound = std::make_unique<Bound>();
    bound->owner = this;
    bound->id = id;
    if (kind == PW_TYPE_INTERFACE_Port) {
        Port port;
        port.id = id;
        // A missing node.id gives 0, and a missing port.id falls back to the global's own id.
        port.node = numberIn(props, PW_KEY_NODE_ID).value_or(0);
        const std::string* direction = Graph::property(props, PW_KEY_PORT_DIRECTION);
        port.output = direction && *direction == "out";
        const std::string* monitor = Graph::property(props, PW_KEY_PORT_MONITOR);
        port.monitor = monitor && *monitor == "true";
        port.index = numberIn(props, PW_KEY_PORT_ID).value_or(id);
        if (const std::string* channel = Graph::property(props, PW_KEY_AUDIO_CHANNEL)) port.channel = *channel;
        graph_.ports[id] = port;
        ++structureVersion_;
        signal();
        return;
    }
    if (kind == PW_TYPE_INTERFACE_Node) {
        const std::string* mediaClass = Graph::property(props, PW_KEY_MEDIA_CLASS);
        graph_.nodes[id] = Node{.id = id, .props = props};
        ++structureVersion_;
        if (!mediaClass || !mediaClass->starts_with("Audio/")) return;  // streams and others: no device
        bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, PW_VERSION_NODE, 0));
        if (!bound->proxy) return;
        pw_node_add_listener(reinterpret_cast<pw_node*>(bound->proxy), &bound->listener, &kNodeEvents, bound.get());
        // Subscribing to both params delivers their current values through nodeParam and then
        // every later change.
        uint32_t params[] = {SPA_PARAM_Props, SPA_PARAM_Format};
        pw_node_subscribe_params(reinterpret_cast<pw_node*>(bound->proxy), params, 2);
    } else if (kind == PW_TYPE_INTERFACE_Device) {
        graph_.devices[id] = DeviceObject{.id = id, .props = props};
        ++structureVersion_;
        bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, PW_VERSION_DEVICE, 0));
        if (!bound->proxy) return;
        pw_device_add_listener(reinterpret_cast<pw_device*>(bound->proxy), &bound->listener, &kDeviceEvents, bound.get());
    } else if (kind == PW_TYPE_INTERFACE_Metadata) {
        const std::string* name = Graph::property(props, PW_KEY_METADATA_NAME);
        if (!name || (*name != contract::kSessionMetadataName && *name != "settings" && *name != contract::kMetadataName)) return;
        bound->metadataName = *name;
        bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, PW_VERSION_METADATA, 0));
        if (!bound->proxy) return;
        // The id is kept only once the bind has succeeded, so setMetadata finds it only while a
        // bound proxy answers for it.
        metadataIds_[*name] = id;
        pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(bound->proxy), &bound->listener, &kMetadataEvents,
                                 bound.get());
    } else {
        return;
    }
    bound->listenForErrors();
    bound_[id] = std::move(bound);
    signal();
}

// A bound global is released first. If it was the KORVANE metadata, the status, holder and leases
// read from it are cleared too, since their source is gone.
void GraphConnection::removeGlobal(std::uint32_t id) {
    if (const auto it = bound_.find(id); it != bound_.end()) {
        it->second->release();
        if (!it->second->metadataName.empty()) {
            metadataIds_.erase(it->second->metadataName);
            if (it->second->metadataName == contract::kMetadataName) {
                graph_.korvaneStatus.clear();
                graph_.defaultHolder.reset();
                graph_.defaultLeases.clear();
            }
        }
        bound_.erase(it);
    }
    const bool node = graph_.nodes.erase(id) > 0;
    const bool device = graph_.devices.erase(id) > 0;
    const bool port = graph_.ports.erase(id) > 0;
    if (node || device || port) ++structureVersion_;
    // Users are iterated over a copy, so a user that removes itself from its callback does not
    // disturb the loop.
    if (node)
        for (ConnectionUser* user : std::vector(users_)) user->nodeRemoved(id);
    signal();
}

}  // namespace korvane::pipewire_audio
