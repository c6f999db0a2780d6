// Keeps korvane-driver running for the panel on PipeWire: when the KORVANE device leaves the graph
// and no driver holds the driver lock (a crash, a SIGKILL), the driver is started again the way
// the panel starts it at launch. A driver that still runs (reconnecting, or restarted by its
// systemd user unit) holds the lock, and none is started beside it.
#pragma once

#include "pipewire_audio/graph_connection.h"

#include <functional>
#include <memory>

namespace korvane::system {

class DriverKeeper final : public pipewire_audio::ConnectionUser {
public:
    // `start` starts the driver as the program does at launch (loop thread, lock held).
    DriverKeeper(std::shared_ptr<pipewire_audio::GraphConnection> connection, std::function<void()> start);
    ~DriverKeeper() override;
    DriverKeeper(const DriverKeeper&) = delete;
    DriverKeeper& operator=(const DriverKeeper&) = delete;

    void nodeRemoved(std::uint32_t node) override;
    void connectionLost() override {}

private:
    static void onTimer(void* data, std::uint64_t expirations);
    void check();

    std::shared_ptr<pipewire_audio::GraphConnection> connection_;
    const std::function<void()> start_;
    spa_source* timer_ = nullptr;
    bool watching_ = false;  // KORVANE went and has not been seen since
    int attempts_ = 0;       // starts since then
};

}  // namespace korvane::system
