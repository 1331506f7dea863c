#pragma once
// Fatal precondition checks. A failed check prints its text and the place, then aborts:
// these guard programming errors, not bad input (bad input is an error value).
#include <source_location>

namespace tamrix::detail {
[[noreturn]] void check_failed(const char* text, const char* expr, std::source_location where);
}

#define TAMRIX_CHECK(cond, text)                                                      \
  do {                                                                                \
    if (!(cond)) [[unlikely]]                                                         \
      ::tamrix::detail::check_failed((text), #cond, std::source_location::current()); \
  } while (0)
