// The weight tables and the model archive built into the program. A build embeds a file with
// -DTAMRIX_NR_STOCK_TABLE=<path> (and _HAM_TABLE, _SSB_TABLE, TAMRIX_DFN3_ARCHIVE); without one
// the slot is empty and its modes pass audio through.
#include <cstdint>
#include <span>

#include "tamrix/dsp/nr/nr_assets.hpp"

#define TAMRIX_NR_EMBED(sym, file)                                              \
  asm(".section .rodata\n.balign 16\n.type " #sym ", @object\n" #sym ":\n"      \
      ".incbin \"" file "\"\n" #sym "_end:\n.byte 0\n.previous\n");            \
  extern "C" const std::uint8_t sym[];                                          \
  extern "C" const std::uint8_t sym##_end[];

#ifdef TAMRIX_NR_STOCK_TABLE
TAMRIX_NR_EMBED(tamrix_nr_stock_table, TAMRIX_NR_STOCK_TABLE)
#endif
#ifdef TAMRIX_NR_HAM_TABLE
TAMRIX_NR_EMBED(tamrix_nr_ham_table, TAMRIX_NR_HAM_TABLE)
#endif
#ifdef TAMRIX_NR_SSB_TABLE
TAMRIX_NR_EMBED(tamrix_nr_ssb_table, TAMRIX_NR_SSB_TABLE)
#endif
#ifdef TAMRIX_DFN3_ARCHIVE
TAMRIX_NR_EMBED(tamrix_dfn3_archive, TAMRIX_DFN3_ARCHIVE)
#endif

namespace tamrix::dsp {

namespace {
[[maybe_unused]] std::span<const std::uint8_t> between(const std::uint8_t* begin, const std::uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

RnnTables RnnTables::embedded() noexcept {
  RnnTables t;
#ifdef TAMRIX_NR_STOCK_TABLE
  t.stock = between(tamrix_nr_stock_table, tamrix_nr_stock_table_end);
#endif
#ifdef TAMRIX_NR_HAM_TABLE
  t.ham = between(tamrix_nr_ham_table, tamrix_nr_ham_table_end);
#endif
#ifdef TAMRIX_NR_SSB_TABLE
  t.ssb = between(tamrix_nr_ssb_table, tamrix_nr_ssb_table_end);
#endif
  return t;
}

std::span<const std::uint8_t> embedded_dfn3_archive() noexcept {
#ifdef TAMRIX_DFN3_ARCHIVE
  return between(tamrix_dfn3_archive, tamrix_dfn3_archive_end);
#else
  return {};
#endif
}

NrAssets NrAssets::embedded() noexcept { return {RnnTables::embedded(), embedded_dfn3_archive()}; }

}  // namespace tamrix::dsp
