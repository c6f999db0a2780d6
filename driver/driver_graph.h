// The driver's one view of the server's graph: the nodes, ports, links, clients and metadata
// objects its registry tells of, kept up to date on the main loop, and told to whoever subscribed
// as each global comes or goes. The DAW host links by it, the device counts its readers by it, the
// lease knows its clients and outputs by it, and the session sees the session manager come and go
// by it.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace korvane::driver {

class DriverGraph {
public:
    struct Node {
        std::string name;  // node.name
        std::string mediaClass;
    };
    struct Port {
        std::uint32_t node = SPA_ID_INVALID;
        bool output = false;
        bool monitor = false;
        std::string channel;
        std::uint32_t index = 0;
    };
    using PortPair = std::pair<std::uint32_t, std::uint32_t>;  // output port, input port
    struct Link {
        PortPair ports;
        std::uint32_t outputNode = SPA_ID_INVALID;
    };
    enum class Kind { node, port, link, client, metadata };
    struct Global {
        std::uint32_t id;
        Kind kind;
        std::string name;  // a node's node.name, a metadata object's metadata.name
    };
    // Main loop: a global came (`added`) or went.
    using Listener = std::function<void(const Global&, bool added)>;

    // Unsubscribes when it goes; it must not outlive the graph.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(DriverGraph* graph, std::uint64_t id) : graph_(graph), id_(id) {}
        ~Subscription() { reset(); }
        Subscription(Subscription&& other) noexcept
            : graph_(std::exchange(other.graph_, nullptr)), id_(other.id_) {}
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                graph_ = std::exchange(other.graph_, nullptr);
                id_ = other.id_;
            }
            return *this;
        }
        void reset() {
            if (graph_) graph_->listeners_.erase(id_);
            graph_ = nullptr;
        }

    private:
        DriverGraph* graph_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // Main loop.
    explicit DriverGraph(pw_core* core);
    ~DriverGraph();
    DriverGraph(const DriverGraph&) = delete;
    DriverGraph& operator=(const DriverGraph&) = delete;

    Subscription subscribe(Listener listener);

    // Every global that existed when the graph was made has been told of.
    bool known() const { return known_; }
    const std::map<std::uint32_t, Node>& nodes() const { return nodes_; }
    const std::map<std::uint32_t, Port>& ports() const { return ports_; }
    const std::map<std::uint32_t, Link>& links() const { return links_; }  // anyone's
    bool hasClient(std::uint32_t id) const { return clients_.contains(id); }
    // The id of the node or metadata object of that name, SPA_ID_INVALID when there is none.
    std::uint32_t nodeNamed(const std::string& name) const;
    std::uint32_t metadataNamed(const std::string& name) const;

private:
    void tell(const Global& global, bool added);
    static void globalAdded(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                            const spa_dict* props);
    static void globalRemoved(void* data, uint32_t id);
    static void done(void* data, uint32_t id, int seq);

    pw_core* core_;
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    spa_hook coreListener_{};
    int sync_ = -1;
    bool known_ = false;
    std::map<std::uint32_t, Node> nodes_;
    std::map<std::uint32_t, Port> ports_;
    std::map<std::uint32_t, Link> links_;
    std::set<std::uint32_t> clients_;
    std::map<std::uint32_t, std::string> metadata_;  // id → metadata.name
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t nextListener_ = 1;
};

}  // namespace korvane::driver
