// Starts of the route of the computer's playback by the real helper ("KORVANE Routing", driven by
// a route.json as the panel writes it) over a private PipeWire and WirePlumber with korvane-driver,
// on a loaded machine: two busy loops run beside it the whole time. Each launch waits for
// "running" (30 s at most), then the helper is ended with SIGTERM, as the panel's quit does. It
// prints how many launches did not reach "running", how many left the computer's playback on
// KORVANE after the helper ended, and the median and slowest time to "running".
//
// Usage: start_measure [LAUNCHES]   (default 50)
#include "shared/routing_files.h"
#include "contract/korvane_contract.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/pipewire_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using korvane::test::PipeWireSession;
using korvane::test::RunningProgram;
using korvane::test::waitUntil;
using namespace std::chrono_literals;

constexpr const char* kSpeakers = "speakers";

}  // namespace

int main(int argc, char** argv) {
    const int launches = argc > 1 ? std::atoi(argv[1]) : 50;
    if (launches <= 0 || launches > 1000) {
        std::fprintf(stderr, "usage: start_measure [LAUNCHES]   (1-1000)\n");
        return 2;
    }
    PipeWireSession session;
    if (!session.ready()) {
        std::fprintf(stderr, "start_measure: the private PipeWire session did not start\n");
        return 1;
    }
    session.environment().set("KORVANE_AUDIO_SYSTEM", "pipewire");
    std::filesystem::create_directories(session.environment().dataHome());
    if (!session.addNullSink(kSpeakers, "Speakers", "device.bus=pci priority.session=2000")) {
        std::fprintf(stderr, "start_measure: the speakers could not be made\n");
        return 1;
    }
    RunningProgram driver({korvane::test::driverProgram()});
    if (!waitUntil([&] { return session.nodeId(std::string(korvane::contract::kDeviceUID)) && session.defaultSinkName() == kSpeakers; }, 15s)) {
        std::fprintf(stderr, "start_measure: korvane-driver or the speakers did not appear\n");
        return 1;
    }

    std::atomic<bool> loaded{true};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i)
        busy.emplace_back([&] {
            volatile std::uint64_t spin = 0;
            while (loaded.load(std::memory_order_relaxed)) spin = spin + 1;
        });

    int failed = 0;
    int leftOnKorvane = 0;
    std::vector<double> seconds;
    for (int launch = 0; launch < launches; ++launch) {
        korvane::RoutingChoice choice;
        choice.outputUID = kSpeakers;
        choice.enabled = true;
        if (korvane::RoutingFiles::write(choice, korvane::RoutingFiles::kChoiceFileName)) {
            std::fprintf(stderr, "start_measure: cannot write the route request\n");
            return 1;
        }
        const auto start = std::chrono::steady_clock::now();
        RunningProgram helper({KORVANE_ROUTING_PROGRAM});
        const bool running = waitUntil([&] {
            const auto report = korvane::RoutingFiles::readReport();
            return report && report->revision == choice.revision && report->phase == "running";
        }, 30s);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (running) {
            seconds.push_back(took);
        } else {
            ++failed;
            const auto report = korvane::RoutingFiles::readReport();
            std::fprintf(stderr, "launch %d: %s\n", launch + 1,
                         report ? (report->phase + ": " + report->detail).c_str() : "no report");
        }
        ::kill(helper.pid(), SIGTERM);
        helper.wait(15s);
        if (!waitUntil([&] { return session.defaultSinkName() == kSpeakers; }, 5s)) {
            ++leftOnKorvane;
            std::fprintf(stderr, "launch %d: the playback stayed on %s\n", launch + 1, session.defaultSinkName().c_str());
        }
    }
    loaded = false;
    for (auto& thread : busy) thread.join();

    std::sort(seconds.begin(), seconds.end());
    std::printf("%d launches with two busy loops: %d did not reach running, %d left the playback off the speakers\n",
                launches, failed, leftOnKorvane);
    if (!seconds.empty())
        std::printf("  time to running: median %.2f s, slowest %.2f s\n", seconds[seconds.size() / 2], seconds.back());
    return failed == 0 && leftOnKorvane == 0 ? 0 : 1;
}
