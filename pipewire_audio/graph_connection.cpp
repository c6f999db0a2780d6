#include "pipewire_audio/graph_connection.h"

#include "contract/korvane_props.h"

#include <pipewire/extensions/metadata.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace korvane::pipewire_audio {

namespace {

constexpr std::int64_t kRetryNanoseconds = 500'000'000;
// A ping unanswered this long: the server is stalled.
constexpr std::int64_t kStallNanoseconds = 1'500'000'000;
// How long a level written here outranks the server's other echoes.
constexpr auto kAskedLevelHolds = std::chrono::seconds(2);

Properties propertiesOf(const spa_dict* dict) {
    Properties props;
    if (!dict) return props;
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) {
        if (item->key && item->value) props[item->key] = item->value;
    }
    return props;
}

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
    if (!asked) return true;
    if (same(*asked, shown) || std::chrono::steady_clock::now() - askedAt > kAskedLevelHolds) {
        asked.reset();
        return true;
    }
    return false;
}

void readProps(const spa_pod* pod, Node& node) {
    if (!spa_pod_is_object_type(pod, SPA_TYPE_OBJECT_Props)) return;
    const auto* object = reinterpret_cast<const spa_pod_object*>(pod);
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        switch (prop->key) {
        case SPA_PROP_channelVolumes: {
            float volumes[64];
            const std::uint32_t count = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, volumes, 64);
            if (count == 0) break;
            std::vector<float> shown(volumes, volumes + count);
            if (takeShown(node.askedVolumes, shown, node.askedAt, sameVolumes)) node.channelVolumes = std::move(shown);
            break;
        }
        case SPA_PROP_mute: {
            bool mute = false;
            if (spa_pod_get_bool(&prop->value, &mute) == 0 &&
                takeShown(node.askedMute, mute, node.askedAt, std::equal_to<bool>()))
                node.mute = mute;
            break;
        }
        case SPA_PROP_params: {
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

void readClockSetting(ClockSettings& clock, const char* key, const char* value) {
    const std::string_view name(key);
    if (name == "clock.allowed-rates") {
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
    if (!value || std::from_chars(value, value + std::strlen(value), number).ec != std::errc()) return;
    if (name == "clock.rate" && number > 0) clock.rate = number;
    if (name == "clock.quantum" && number > 0) clock.quantum = number;
    if (name == "clock.force-quantum") clock.forceQuantum = number;
    if (name == "clock.force-rate") clock.forceRate = number;
}

}  // namespace

struct GraphConnection::Bound {
    GraphConnection* owner = nullptr;
    std::uint32_t id = 0;
    std::string metadataName;  // of a metadata object
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    spa_hook proxyListener{};
    std::deque<int> writes;      // the sequence numbers of the latest writes to it
    std::uint64_t refusals = 0;  // errors the server sent about one of them

    void noteWrite(int result) {
        if (!SPA_RESULT_IS_ASYNC(result)) return;
        writes.push_back(SPA_RESULT_ASYNC_SEQ(result));
        if (writes.size() > 16) writes.pop_front();
    }

    // A refused write: its waiter stops; a level shown before its echo goes back to the server's.
    // Other errors (the enumeration of a param the object does not have) are no refusal.
    static void proxyError(void* data, int seq, int res, const char* message) {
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
    void listenForErrors() {
        static const pw_proxy_events kProxyEvents = {.version = PW_VERSION_PROXY_EVENTS, .error = &proxyError};
        pw_proxy_add_listener(proxy, &proxyListener, &kProxyEvents, this);
    }
    void release() {
        spa_hook_remove(&listener);
        spa_hook_remove(&proxyListener);
        pw_proxy_destroy(proxy);
    }

    static void nodeInfo(void* data, const pw_node_info* info) {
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
    static void nodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
        auto* self = static_cast<Bound*>(data);
        const auto it = self->owner->graph_.nodes.find(self->id);
        if (it == self->owner->graph_.nodes.end() || !param) return;
        if (id == SPA_PARAM_Props) readProps(param, it->second);
        if (id == SPA_PARAM_Format) readFormat(param, it->second);
        self->owner->signal();
        if (id == SPA_PARAM_Props) self->owner->notifyUsers();
    }
    static void deviceInfo(void* data, const pw_device_info* info) {
        auto* self = static_cast<Bound*>(data);
        const auto it = self->owner->graph_.devices.find(self->id);
        if (it != self->owner->graph_.devices.end() && (info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS)) {
            Properties props = propertiesOf(info->props);
            if (props != it->second.props) ++self->owner->structureVersion_;
            it->second.props = std::move(props);
        }
        self->owner->signal();
    }
    static int metadataProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value) {
        (void)type;
        auto* self = static_cast<Bound*>(data);
        Graph& graph = self->owner->graph_;
        const std::string& name = self->metadataName;
        if (name == "default" && subject == PW_ID_CORE) {
            if (!key || std::string_view(key) == "default.audio.sink")
                graph.defaultSink = value ? nameInJSON(value) : std::nullopt;
            if (!key || std::string_view(key) == "default.configured.audio.sink")
                graph.configuredSink = value ? std::optional<std::string>(value) : std::nullopt;
            self->owner->notifyUsers();
        } else if (name == "settings" && subject == PW_ID_CORE && key) {
            readClockSetting(graph.clock, key, value);
        } else if (name == contract::kMetadataName) {
            // A null key clears every key of the subject.
            const auto is = [&](const char* wanted) { return !key || std::string_view(key) == wanted; };
            const auto keep = [&](std::map<std::uint32_t, std::string>& bySubject) {
                if (value && key)
                    bySubject[subject] = value;
                else
                    bySubject.erase(subject);
            };
            if (subject == PW_ID_CORE && is(contract::kDefaultHolderKey))
                graph.defaultHolder = value && key ? std::optional<std::string>(value) : std::nullopt;
            if (is(contract::kDefaultLeaseKey)) keep(graph.defaultLeases);
            if (is(contract::kStatusKey)) keep(graph.korvaneStatus);
        }
        self->owner->signal();
        return 0;
    }
};


std::unique_ptr<GraphConnection> GraphConnection::open(std::string& error) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    std::unique_ptr<GraphConnection> connection(new GraphConnection);
    connection->loop_ = pw_thread_loop_new("korvane-audio", nullptr);
    if (!connection->loop_) {
        error = "Could not start PipeWire's loop";
        return nullptr;
    }
    // client-rt.conf: the route's callback runs with real-time priority where the user may have it.
    connection->context_ = pw_context_new(pw_thread_loop_get_loop(connection->loop_),
                                          pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!connection->context_ || pw_thread_loop_start(connection->loop_) < 0) {
        error = "Could not start PipeWire's loop";
        return nullptr;
    }
    Lock lock(*connection);
    if (!connection->connect()) {
        error = "No PipeWire server answers for this user";
        return nullptr;
    }
    connection->retry_ = pw_loop_add_timer(pw_thread_loop_get_loop(connection->loop_), &onRetry, connection.get());
    timespec interval{0, kRetryNanoseconds};
    pw_loop_update_timer(pw_thread_loop_get_loop(connection->loop_), connection->retry_, &interval, &interval, false);
    // The first round trip brings every global; the second, what the bound objects say of themselves.
    if (!connection->roundTrip() || !connection->roundTrip()) {
        error = "The PipeWire server does not answer";
        return nullptr;
    }
    return connection;
}

GraphConnection::~GraphConnection() {
    if (!loop_) return;
    pw_thread_loop_lock(loop_);
    if (retry_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), retry_);
    teardown();
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
}

bool GraphConnection::connect() {
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) return false;
    static const pw_core_events coreEvents = {
        .version = PW_VERSION_CORE_EVENTS, .done = &onCoreDone, .error = &onCoreError};
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = {
        .version = PW_VERSION_REGISTRY_EVENTS, .global = &onGlobal, .global_remove = &onGlobalRemove};
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
    lost_ = false;
    stalled_ = false;
    pingSeq_ = -1;
    ++generation_;
    return true;
}

void GraphConnection::teardown() {
    if (!core_) return;
    for (ConnectionUser* user : std::vector(users_)) user->connectionLost();
    for (auto& [id, bound] : bound_) bound->release();
    bound_.clear();
    metadataIds_.clear();
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
    pendingSyncs_.clear();
    graph_ = Graph();
    ++structureVersion_;
    signal();
}

void GraphConnection::onRetry(void* data, uint64_t) {
    auto* self = static_cast<GraphConnection*>(data);
    if (self->lost_) self->teardown();
    if (!self->core_ && self->connect()) pw_core_sync(self->core_, PW_ID_CORE, 0);
    if (self->core_ && !self->lost_) self->ping();
}

void GraphConnection::ping() {
    timespec now{};
    pw_thread_loop_get_time(loop_, &now, 0);
    const std::int64_t nanoseconds = SPA_TIMESPEC_TO_NSEC(&now);
    if (pingSeq_ < 0) {
        pingSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
        pingSentAt_ = nanoseconds;
    } else if (!stalled_ && nanoseconds - pingSentAt_ >= kStallNanoseconds) {
        std::fprintf(stderr, "The PipeWire server does not answer\n");
        stalled_ = true;
        signal();
        notifyUsers();
    }
}

void GraphConnection::onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<GraphConnection*>(data);
    if (id != PW_ID_CORE) return;
    // The server answers in the order asked: this answer completes every round trip sent before.
    auto& pending = self->pendingSyncs_;
    if (const auto it = std::find(pending.begin(), pending.end(), seq); it != pending.end())
        pending.erase(pending.begin(), it + 1);
    if (seq == self->pingSeq_) {
        self->pingSeq_ = -1;
        if (std::exchange(self->stalled_, false)) {
            std::fprintf(stderr, "The PipeWire server answers again\n");
            ++self->structureVersion_;  // whatever came while it was away is shown afresh
            self->signal();
            self->notifyUsers();
        }
    }
    self->signal();
}

void GraphConnection::onCoreError(void* data, uint32_t id, int, int res, const char*) {
    auto* self = static_cast<GraphConnection*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
        self->lost_ = true;
        self->signal();
    }
}

void GraphConnection::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    static_cast<GraphConnection*>(data)->bindGlobal(id, type, props);
}

void GraphConnection::onGlobalRemove(void* data, uint32_t id) { static_cast<GraphConnection*>(data)->removeGlobal(id); }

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
        if (!name || (*name != "default" && *name != "settings" && *name != contract::kMetadataName)) return;
        bound->metadataName = *name;
        bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, PW_VERSION_METADATA, 0));
        if (!bound->proxy) return;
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
    if (node)
        for (ConnectionUser* user : std::vector(users_)) user->nodeRemoved(id);
    signal();
}

bool GraphConnection::waitFor(const std::function<bool()>& condition, double seconds) {
    timespec deadline{};
    pw_thread_loop_get_time(loop_, &deadline, std::int64_t(seconds * 1e9));
    while (!condition()) {
        if (!connected() || pw_thread_loop_in_thread(loop_)) return false;
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) return condition();
    }
    return true;
}

bool GraphConnection::roundTrip(double seconds) {
    if (!connected()) return false;
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    pendingSyncs_.push_back(seq);
    const std::uint64_t asked = generation_;
    const bool answered = waitFor(
        [&] { return generation_ != asked || std::find(pendingSyncs_.begin(), pendingSyncs_.end(), seq) == pendingSyncs_.end(); },
        seconds);
    if (generation_ != asked) return false;
    if (!answered) std::erase(pendingSyncs_, seq);
    return answered;
}

GraphConnection::Answer GraphConnection::awaitAnswer(std::uint32_t object, const std::function<bool()>& condition,
                                                     double seconds) {
    const auto bound = bound_.find(object);
    const std::uint64_t refusals = bound == bound_.end() ? 0 : bound->second->refusals;
    const auto refused = [&] {
        const auto now = bound_.find(object);
        return now != bound_.end() && now->second->refusals != refusals;
    };
    if (waitFor([&] { return condition() || refused(); }, seconds) && !refused()) return Answer::shown;
    return refused() ? Answer::refused : condition() ? Answer::shown : Answer::none;
}

std::uint32_t GraphConnection::metadataObject(const std::string& metadata) const {
    const auto id = metadataIds_.find(metadata);
    return id == metadataIds_.end() ? 0 : id->second;
}

bool GraphConnection::hasMetadata(const std::string& metadata) const { return metadataIds_.contains(metadata); }

bool GraphConnection::setMetadata(const std::string& metadata, std::uint32_t subject, const char* key,
                                  const char* type, const char* value) {
    const auto id = metadataIds_.find(metadata);
    if (!connected() || id == metadataIds_.end()) return false;
    Bound& bound = *bound_.at(id->second);
    bound.noteWrite(pw_metadata_set_property(reinterpret_cast<pw_metadata*>(bound.proxy), subject, key, type, value));
    return true;
}

bool GraphConnection::setNodeParam(std::uint32_t node, std::uint32_t paramId, const spa_pod* param) {
    const auto it = bound_.find(node);
    if (!connected() || it == bound_.end() || !graph_.nodes.contains(node)) return false;
    const int result = pw_node_set_param(reinterpret_cast<pw_node*>(it->second->proxy), paramId, 0, param);
    it->second->noteWrite(result);
    return result >= 0;
}

bool GraphConnection::setDeviceParam(std::uint32_t device, std::uint32_t paramId, const spa_pod* param) {
    const auto it = bound_.find(device);
    if (!connected() || it == bound_.end() || !graph_.devices.contains(device)) return false;
    const int result = pw_device_set_param(reinterpret_cast<pw_device*>(it->second->proxy), paramId, 0, param);
    it->second->noteWrite(result);
    return result >= 0;
}

void GraphConnection::showWrittenLevel(std::uint32_t node, const std::optional<std::vector<float>>& volumes,
                                       std::optional<bool> mute) {
    const auto it = graph_.nodes.find(node);
    if (it == graph_.nodes.end()) return;
    Node& shown = it->second;
    shown.askedAt = std::chrono::steady_clock::now();
    if (volumes) shown.channelVolumes = *(shown.askedVolumes = volumes);
    if (mute) shown.mute = *(shown.askedMute = mute);
    signal();
}

void GraphConnection::addUser(ConnectionUser* user) { users_.push_back(user); }

void GraphConnection::removeUser(ConnectionUser* user) { std::erase(users_, user); }

void GraphConnection::notifyUsers() {
    for (ConnectionUser* user : std::vector(users_)) user->graphChanged();
}

}  // namespace korvane::pipewire_audio
