#include "system/driver_keeper.h"

#include "driver/driver_lock.h"
#include "pipewire_audio/device_table.h"
#include "platform/detached_launch.h"
#include "platform/lock_file.h"

#include <cstdio>

namespace korvane::system {

namespace {

// Time for a driver that reconnects, or that its unit restarts, to make its device again.
constexpr long kGraceNanoseconds = 1'500'000'000;
constexpr long kRetryNanoseconds = 5'000'000'000;
constexpr int kMaximumAttempts = 3;

bool korvanePresent(const pipewire_audio::GraphConnection& connection) {
    return connection.graph().nodeNamed(pipewire_audio::kKorvaneSink) != nullptr;
}

void arm(pw_loop* loop, spa_source* timer, long nanoseconds) {
    timespec value{nanoseconds / 1'000'000'000, nanoseconds % 1'000'000'000};
    timespec interval{0, 0};
    pw_loop_update_timer(loop, timer, &value, &interval, false);
}

}  // namespace

DriverKeeper::DriverKeeper(std::shared_ptr<pipewire_audio::GraphConnection> connection, std::filesystem::path program)
    : connection_(std::move(connection)), program_(std::move(program)) {
    pipewire_audio::GraphConnection::Lock lock(*connection_);
    timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(connection_->threadLoop()), &DriverKeeper::onTimer, this);
    connection_->addUser(this);
}

DriverKeeper::~DriverKeeper() {
    pipewire_audio::GraphConnection::Lock lock(*connection_);
    connection_->removeUser(this);
    if (timer_) pw_loop_destroy_source(pw_thread_loop_get_loop(connection_->threadLoop()), timer_);
}

void DriverKeeper::nodeRemoved(std::uint32_t) {
    if (!timer_ || program_.empty() || korvanePresent(*connection_)) return;
    attempts_ = 0;
    arm(pw_thread_loop_get_loop(connection_->threadLoop()), timer_, kGraceNanoseconds);
}

void DriverKeeper::onTimer(void* data, std::uint64_t) { static_cast<DriverKeeper*>(data)->check(); }

// Loop thread.
void DriverKeeper::check() {
    if (!connection_->connected() || korvanePresent(*connection_)) return;
    std::error_code error;
    platform::LockFile::Outcome outcome;
    {
        const platform::LockFile probe = platform::LockFile::acquire(driver::kDriverLockName, error, outcome);
    }  // released before the driver starts, so that it can take the lock
    if (outcome == platform::LockFile::Outcome::acquired) {
        if (const auto failure = platform::startDetached(program_))
            std::fprintf(stderr, "KORVANE: could not start %s again: %s\n", program_.c_str(), failure->c_str());
        else
            std::fprintf(stderr, "KORVANE: %s had ended; started it again\n", program_.c_str());
    }
    if (++attempts_ < kMaximumAttempts) arm(pw_thread_loop_get_loop(connection_->threadLoop()), timer_, kRetryNanoseconds);
}

}  // namespace korvane::system
