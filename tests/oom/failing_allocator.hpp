// Allocation failures on demand: this test program replaces the global operator new, and asio
// is built here to allocate through it and to keep no memory of its own for reuse, so that every
// allocation of the code under test can be made to fail.
#pragma once

#include <cstddef>

namespace kolva::testing {

// The `n`th allocation of the calling thread from now on (1: the next one) throws
// std::bad_alloc, once; allocations of other threads are not counted.
void fail_allocation(std::size_t n);

// Stops counting. True when the armed allocation failed.
bool disarm_allocation_failure();

}  // namespace kolva::testing
