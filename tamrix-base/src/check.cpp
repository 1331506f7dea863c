/*
 * Reports a failed check with its source position on stderr, flushes it and aborts, so the caller
 * never continues.
 */
#include "tamrix/base/check.hpp"

#include <cstdio>
#include <cstdlib>

namespace tamrix::detail {

void check_failed(const char* text, const char* expr, std::source_location where) {
  std::fprintf(stderr, "fatal: %s (check `%s` failed at %s:%u)\n", text, expr, where.file_name(),
               static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace tamrix::detail
