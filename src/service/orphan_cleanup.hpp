// Start-up removal of what an earlier run of the service may have left behind.
#pragma once

namespace kolva {

class WintunPlatform;

// Deletes the Wintun adapters whose friendly name begins with "kolva". Logs its own failures;
// always returns.
void cleanup_orphaned_adapters();
void cleanup_orphaned_adapters(WintunPlatform& platform);

// Removes leftover WFP objects of the kill switch's provider. Always returns.
void cleanup_orphaned_wfp_sublayers();

}  // namespace kolva
