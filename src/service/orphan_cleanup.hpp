// Start-up removal of what an earlier run of the service may have left behind: its Wintun
// adapters here, the kill switch's WFP objects through cleanup_orphaned_wfp.
#pragma once

namespace kolva {

class WintunPlatform;

// Deletes the Wintun adapters whose friendly name begins with "kolva". Logs its own failures;
// always returns.
void cleanup_orphaned_adapters(WintunPlatform& platform);

}  // namespace kolva
