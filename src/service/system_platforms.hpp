// The machine's own platforms, put together in this one place. The service start, the command
// handlers (and the Windows test tools) take them from here; every step below them takes its
// platform as an argument, so that native tests can hand it fakes instead.
#pragma once

#include "killswitch/wfp_ctrl.hpp"
#include "service/service.hpp"
#include "tunnel/tun_ctrl.hpp"
#include "tunnel/wintun_adapters.hpp"

namespace kolva {

struct SystemPlatforms {
  ServiceManager& service_manager;
  WintunPlatform& wintun;
  // With the process-wide `XRAY_JOB` and `EXPECTED_EXITS`, and the watcher's events going to
  // the events pipe.
  TunnelPlatform& tunnel;
  WfpPlatform& wfp;
};

// Windows only.
const SystemPlatforms& system_platforms();

}  // namespace kolva
