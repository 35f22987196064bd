// Start-up removal of what an earlier run of the service may have left behind.
#pragma once

namespace kolva {

// Deletes leftover Wintun adapters of the system. Logs its own failures; always returns.
void cleanup_orphaned_adapters();

// Removes leftover WFP objects of the kill switch's provider. Always returns.
void cleanup_orphaned_wfp_sublayers();

}  // namespace kolva
