// Owners for Win32 handles that CloseHandle closes, and for the attribute list of a child
// process's creation.
#pragma once

#include <windows.h>

#include <vector>

#include "base/unique_handle.hpp"

namespace kolva {

// A kernel object's handle. Calls that fail give either a null handle or INVALID_HANDLE_VALUE;
// neither is closed.
struct Win32HandleTraits {
  using Handle = HANDLE;
  static constexpr HANDLE none = nullptr;
  static bool is_open(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  void close(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = UniqueHandle<Win32HandleTraits>;

class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list_, count, 0, &size)) list_ = nullptr;
  }
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace kolva
