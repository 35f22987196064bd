/*
 * Replaces every form of the global operator new and delete for the test program. Memory comes
 * from malloc or aligned_alloc, and every delete form releases it with free, which accepts both. A
 * thread-local countdown lets exactly one chosen allocation of the arming thread throw
 * std::bad_alloc. fail_allocation arms the countdown, and disarm_allocation_failure stops it and
 * reports whether the failure fired. The nothrow forms turn that throw, like a real shortage, into
 * nullptr.
 */
#include "failing_allocator.hpp"

#include <cstdlib>
#include <new>

namespace kolva::testing {
namespace {

// A countdown of 0 means disarmed, and allocations made in that state are never counted.
thread_local std::size_t countdown = 0;
thread_local bool failed = false;

bool this_one_fails() noexcept {
  // With n = 3, the first two calls count down to 2 and then 1; the third reaches 0, fails, and
  // leaves the countdown disarmed, so the failure happens only once.
  if (countdown == 0 || --countdown != 0) return false;
  failed = true;
  return true;
}

void* allocate(std::size_t size) {
  if (this_one_fails()) throw std::bad_alloc();
  // A zero-byte request still gets one byte, so new returns a distinct non-null pointer.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  if (this_one_fails()) throw std::bad_alloc();
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc needs the size to be a multiple of the alignment; for example, size 10 with
  // alignment 16 rounds up to 16.
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return memory;
  throw std::bad_alloc();
}

}  // namespace

// failed is cleared before arming, so a later report reflects only this arming.
void fail_allocation(std::size_t n) {
  failed = false;
  countdown = n;
}

bool disarm_allocation_failure() {
  countdown = 0;
  return failed;
}

}  // namespace kolva::testing

using kolva::testing::allocate;
using kolva::testing::allocate_aligned;

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
// The nothrow forms return nullptr for both injected and real failures instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Every delete form ignores the size and alignment arguments, because free needs only the pointer.
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
