// Keeps korvane-driver running for the panel on PipeWire: when the KORVANE device leaves the graph
// and no driver holds the driver lock (a crash, a SIGKILL), the driver is started again the way
// the panel starts it at launch. A driver that still runs (reconnecting, or restarted by its
// systemd user unit) holds the lock, and none is started beside it.
#pragma once

#include "pipewire_audio/graph_connection.h"

#include <filesystem>
#include <memory>

namespace korvane::system {

class DriverKeeper final : public pipewire_audio::ConnectionUser {
public:
    // `program` is the driver to start; empty: none is installed, and nothing is done.
    DriverKeeper(std::shared_ptr<pipewire_audio::GraphConnection> connection, std::filesystem::path program);
    ~DriverKeeper() override;
    DriverKeeper(const DriverKeeper&) = delete;
    DriverKeeper& operator=(const DriverKeeper&) = delete;

    void nodeRemoved(std::uint32_t node) override;
    void connectionLost() override {}

private:
    static void onTimer(void* data, std::uint64_t expirations);
    void check();

    std::shared_ptr<pipewire_audio::GraphConnection> connection_;
    const std::filesystem::path program_;
    spa_source* timer_ = nullptr;
    int attempts_ = 0;  // starts since the device was last seen
};

}  // namespace korvane::system
