#pragma once
// A fuzz target is one function of one input. It must not crash, leak or trip a sanitizer,
// and it checks its own invariants (round trips) with FUZZ_CHECK, which aborts with the failed
// condition. The same function runs under libFuzzer (built with clang, one binary per target)
// and in the replay test of the normal build, which feeds it every committed input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tamrix::fuzz {

using Input = std::span<const std::uint8_t>;
using Entry = void (*)(Input);

struct Target {
  std::string_view name;
  Entry entry;
};

// The targets linked into this program, sorted by name.
std::span<const Target> targets();
bool register_target(std::string_view name, Entry entry);
// Runs one input with the log captured and dropped (texts are still formatted).
void run_one(Entry entry, Input input);

[[noreturn]] void check_failed(const char* condition, const char* file, int line);

// Cuts an input into pieces: pieces of `size` bytes, the last one shorter.
class Pieces {
 public:
  Pieces(Input input, std::size_t size) : rest_(input), size_(size) {}
  bool empty() const noexcept { return rest_.empty(); }
  Input next() noexcept {
    const auto n = rest_.size() < size_ ? rest_.size() : size_;
    auto piece = rest_.first(n);
    rest_ = rest_.subspan(n);
    return piece;
  }

 private:
  Input rest_;
  std::size_t size_;
};

}  // namespace tamrix::fuzz

#define FUZZ_CHECK(cond) ((cond) ? void() : ::tamrix::fuzz::check_failed(#cond, __FILE__, __LINE__))

#ifdef TAMRIX_FUZZ_ENTRY
// A libFuzzer binary: this file's target is the program's only one.
#define TAMRIX_FUZZ_TARGET(name)                                                \
  static void fuzz_target_##name(::tamrix::fuzz::Input);                        \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    ::tamrix::fuzz::run_one(&fuzz_target_##name, {data, size});                 \
    return 0;                                                                   \
  }                                                                             \
  static void fuzz_target_##name(::tamrix::fuzz::Input input)
#else
#define TAMRIX_FUZZ_TARGET(name)                                                                \
  static void fuzz_target_##name(::tamrix::fuzz::Input);                                        \
  [[maybe_unused]] static const bool fuzz_registered_##name =                                   \
      ::tamrix::fuzz::register_target(#name, &fuzz_target_##name);                              \
  static void fuzz_target_##name(::tamrix::fuzz::Input input)
#endif
