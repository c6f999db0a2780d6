/*
 * Keeps DriverGraph's maps in step with the server's registry. Each added global of the five
 * tracked interfaces is recorded and then told to every subscriber. On removal the maps are
 * searched in turn to recover the global's kind and name before telling. A core sync sent at
 * construction sets known_ when its reply arrives, which comes after the registry's first burst of
 * globals.
 */
#include "driver/driver_graph.h"

#include <pipewire/extensions/metadata.h>

#include <cstring>
#include <vector>

namespace korvane::driver {

namespace {

// A global may come with no properties; that reads as every key missing.
const char* lookup(const spa_dict* props, const char* key) { return props ? spa_dict_lookup(props, key) : nullptr; }

std::uint32_t idOf(const spa_dict* props, const char* key) {
    std::uint32_t id = SPA_ID_INVALID;
    const char* text = lookup(props, key);
    // A missing key or text that is not a decimal 32-bit number, such as "abc", gives
    // SPA_ID_INVALID. "42" gives 42.
    if (!text || !spa_atou32(text, &id, 10)) return SPA_ID_INVALID;
    return id;
}

std::string text(const spa_dict* props, const char* key) {
    const char* value = lookup(props, key);
    return value ? value : "";
}

}  // namespace

DriverGraph::DriverGraph(pw_core* core) : core_(core) {
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    // Without a registry no listener is attached, so the graph stays empty and never becomes
    // known. The destructor then removes nothing.
    if (!registry_) return;
    static const pw_registry_events kEvents = {
        .version = PW_VERSION_REGISTRY_EVENTS, .global = globalAdded, .global_remove = globalRemoved};
    pw_registry_add_listener(registry_, &registryListener_, &kEvents, this);
    static const pw_core_events kCoreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = done;
        return events;
    }();
    pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
    sync_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

DriverGraph::~DriverGraph() {
    if (!registry_) return;
    spa_hook_remove(&coreListener_);
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
}

DriverGraph::Subscription DriverGraph::subscribe(Listener listener) {
    // Ids start at 1 and are never reused, so a stale Subscription cannot erase a later listener.
    const std::uint64_t id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return Subscription(this, id);
}

std::uint32_t DriverGraph::nodeNamed(const std::string& name) const {
    // A scan in id order: when names repeat, the lowest id wins.
    for (const auto& [id, node] : nodes_)
        if (node.name == name) return id;
    return SPA_ID_INVALID;
}

std::uint32_t DriverGraph::metadataNamed(const std::string& name) const {
    for (const auto& [id, metadataName] : metadata_)
        if (metadataName == name) return id;
    return SPA_ID_INVALID;
}

void DriverGraph::tell(const Global& global, bool added) {
    // A listener may subscribe or unsubscribe while it is told.
    std::vector<std::uint64_t> ids;
    for (const auto& entry : listeners_) ids.push_back(entry.first);
    // Each id is looked up again, so a listener removed by an earlier call is skipped. Listeners
    // subscribed during this telling are not told of this global.
    for (const std::uint64_t id : ids)
        if (const auto it = listeners_.find(id); it != listeners_.end()) {
            const Listener listener = it->second;  // it may unsubscribe itself
            listener(global, added);
        }
}

void DriverGraph::done(void* data, uint32_t id, int seq) {
    auto& self = *static_cast<DriverGraph*>(data);
    // Only the reply to this graph's own sync counts, and known_ is never cleared once set.
    if (id == PW_ID_CORE && seq == self.sync_) self.known_ = true;
}

void DriverGraph::globalAdded(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto& self = *static_cast<DriverGraph*>(data);
    // The kind defaults to node and each branch sets its own.
    Global global{id, Kind::node, {}};
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        global.name = text(props, PW_KEY_NODE_NAME);
        self.nodes_[id] = {global.name, text(props, PW_KEY_MEDIA_CLASS)};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        global.kind = Kind::port;
        const char* monitor = lookup(props, PW_KEY_PORT_MONITOR);
        // A missing node or port id becomes SPA_ID_INVALID. Only the direction "out" marks an
        // output port.
        self.ports_[id] = {idOf(props, PW_KEY_NODE_ID), text(props, PW_KEY_PORT_DIRECTION) == "out",
                           monitor && spa_atob(monitor), text(props, PW_KEY_AUDIO_CHANNEL), idOf(props, PW_KEY_PORT_ID)};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        global.kind = Kind::link;
        self.links_[id] = {{idOf(props, PW_KEY_LINK_OUTPUT_PORT), idOf(props, PW_KEY_LINK_INPUT_PORT)},
                           idOf(props, PW_KEY_LINK_OUTPUT_NODE)};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        global.kind = Kind::client;
        self.clients_.insert(id);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        global.kind = Kind::metadata;
        global.name = text(props, PW_KEY_METADATA_NAME);
        self.metadata_[id] = global.name;
    } else {
        // Other interfaces are neither recorded nor told.
        return;
    }
    self.tell(global, true);
}

void DriverGraph::globalRemoved(void* data, uint32_t id) {
    auto& self = *static_cast<DriverGraph*>(data);
    Global global{id, Kind::node, {}};
    if (const auto node = self.nodes_.find(id); node != self.nodes_.end()) {
        // The name is taken before the entry is erased, so listeners still learn which node or
        // metadata object went.
        global.name = std::move(node->second.name);
        self.nodes_.erase(node);
    } else if (self.ports_.erase(id)) {
        global.kind = Kind::port;
    } else if (self.links_.erase(id)) {
        global.kind = Kind::link;
    } else if (self.clients_.erase(id)) {
        global.kind = Kind::client;
    } else if (const auto metadata = self.metadata_.find(id); metadata != self.metadata_.end()) {
        global.kind = Kind::metadata;
        global.name = std::move(metadata->second);
        self.metadata_.erase(metadata);
    } else {
        // An id never recorded, such as that of an untracked interface, is not told.
        return;
    }
    self.tell(global, false);
}

}  // namespace korvane::driver
