// What an exception in flight says, without allocating: for the lines that report a failure
// while memory may have run out.
#pragma once

#include <exception>

namespace kolva {

// The what() of `error` (which keeps the text alive), "unknown exception" for one that is not a
// std::exception, and "no exception" for none.
inline const char* exception_what(const std::exception_ptr& error) noexcept {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace kolva
