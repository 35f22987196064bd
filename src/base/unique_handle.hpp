// The one owner of a handle, whatever the handle is: a Win32 HANDLE, a registry key, a filtering
// engine session or a handle that a platform interface closes.
#pragma once

#include <utility>

namespace kolva {

// Closes its handle when it is destroyed or reset, unless the handle was released first; moves,
// never copies. `Traits` describes the kind of handle:
//   using Handle = ...;                   the handle's type
//   static constexpr Handle none = ...;   what an owner of nothing holds
//   static bool is_open(Handle handle);   false for `none` and for any other value that names no
//                                         handle: such a value is never closed
//   void close(Handle handle) const;      closes an open handle
// A kind whose handles are closed through an object (its module's platform interface) keeps a
// pointer to it in the traits object, which moves along with the handle.
template <typename Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle, Traits traits = Traits()) noexcept
      : handle_(handle), traits_(std::move(traits)) {}
  UniqueHandle(UniqueHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, Traits::none)), traits_(other.traits_) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, Traits::none);
      traits_ = other.traits_;
    }
    return *this;
  }
  ~UniqueHandle() { reset(); }

  Handle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return Traits::is_open(handle_); }

  // Hands the handle over without closing it; the owner holds nothing afterwards.
  Handle release() noexcept { return std::exchange(handle_, Traits::none); }

  // Closes the handle now. The owner holds nothing afterwards, also when closing throws.
  void reset() {
    const Handle handle = std::exchange(handle_, Traits::none);
    if (Traits::is_open(handle)) traits_.close(handle);
  }

 private:
  Handle handle_ = Traits::none;
  Traits traits_{};
};

}  // namespace kolva
