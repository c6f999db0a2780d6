// The lock that makes korvane-driver one per user: held (platform/lock_file.h) by the driver that
// runs, for as long as it runs. Those who start a driver look at it first.
#pragma once

#include "contract/korvane_contract.h"

namespace korvane::driver {

using contract::kDriverLockName;

}  // namespace korvane::driver
