#include "orphan_cleanup.hpp"

namespace kolva {

void cleanup_orphaned_adapters() {}

void cleanup_orphaned_wfp_sublayers() {}

}  // namespace kolva
