/*
 * Start-up cleanup hooks: the adapter one is empty, and the WFP one acts only on Windows.
 */
#include "orphan_cleanup.hpp"

#include "wfp_ctrl.hpp"

namespace kolva {

void cleanup_orphaned_adapters() {}

void cleanup_orphaned_wfp_sublayers() {
#ifdef _WIN32
  cleanup_orphaned_wfp();
#endif
}

}  // namespace kolva
