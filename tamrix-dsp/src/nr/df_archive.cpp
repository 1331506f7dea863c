// Reading the DeepFilterNet3 model archive and its config.ini.
#include <archive.h>
#include <archive_entry.h>
#include <ini.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "nr/df_runtime.hpp"

namespace tamrix::dsp::df {

namespace {

constexpr std::size_t kMemberLimit = 256u << 20;  // a member this large is not a model

// Collects what the parser callback finds: the values, one bit in `seen` for each key stored, and
// the first bad value as text.
struct IniState {
  DfConfig config;
  std::uint32_t seen = 0;
  std::string error;
};

// One required setting. Section and name must both match, and `bit` must be unique in the table,
// since parse_config uses it to tell which keys were missing.
struct Key {
  const char* section;
  const char* name;
  int kind;  // 0 unsigned, 1 float
  std::uint32_t bit;
};

constexpr Key kKeys[] = {{"df", "sr", 0, 1 << 0},           {"df", "fft_size", 0, 1 << 1},
                         {"df", "hop_size", 0, 1 << 2},     {"df", "nb_erb", 0, 1 << 3},
                         {"df", "nb_df", 0, 1 << 4},        {"df", "norm_tau", 1, 1 << 5},
                         {"df", "min_nb_erb_freqs", 0, 1 << 6}, {"df", "df_order", 0, 1 << 7},
                         {"df", "df_lookahead", 0, 1 << 8}, {"deepfilternet", "conv_lookahead", 0, 1 << 9}};

// Callback for inih, where returning 0 would report a syntax error on the line. It therefore
// returns 1 even for a bad value and leaves the message in the state. Keys not in the table are
// ignored, and a repeated key overwrites the earlier value.
int ini_handler(void* user, const char* section, const char* name, const char* value) {
  auto* st = static_cast<IniState*>(user);
  for (const auto& k : kKeys) {
    if (std::strcmp(section, k.section) != 0 || std::strcmp(name, k.name) != 0) continue;
    const std::string_view text(value);
    if (k.kind == 0) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be digits: `480.0` stops at the point and is refused, as is `-1`. The
      // upper limit also keeps the narrowing of sr to 32 bits lossless.
      if (ec != std::errc() || p != text.data() + text.size() || v > (1u << 30)) {
        if (st->error.empty()) st->error = fmt::format("config.ini: [{}] {} = `{}` is not a count", section, name, value);
        return 1;
      }
      auto& c = st->config;
      const std::string_view n(name);
      if (n == "sr") c.sr = static_cast<std::uint32_t>(v);
      else if (n == "fft_size") c.fft_size = v;
      else if (n == "hop_size") c.hop_size = v;
      else if (n == "nb_erb") c.nb_erb = v;
      else if (n == "nb_df") c.nb_df = v;
      else if (n == "min_nb_erb_freqs") c.min_nb_erb_freqs = v;
      else if (n == "df_order") c.df_order = v;
      else if (n == "df_lookahead") c.df_lookahead = v;
      else if (n == "conv_lookahead") c.conv_lookahead = v;
    } else {
      char* end = nullptr;
      const double v = std::strtod(value, &end);
      // strtod also accepts `inf` and `nan`, so the finite test is needed besides the checks for
      // empty text and trailing characters.
      if (end == value || *end != '\0' || !std::isfinite(v)) {
        if (st->error.empty()) st->error = fmt::format("config.ini: [{}] {} = `{}` is not a number", section, name, value);
        return 1;
      }
      st->config.norm_tau = v;
    }
    st->seen |= k.bit;
  }
  return 1;
}

Result<DfConfig, std::string> parse_config(const std::vector<std::uint8_t>& bytes) {
  // The parser needs a terminating NUL, which the raw bytes do not have.
  const std::string text(bytes.begin(), bytes.end());
  IniState st;
  const int rc = ini_parse_string(text.c_str(), ini_handler, &st);
  if (rc != 0) return Err(fmt::format("config.ini: syntax error on line {}", rc));
  // Tested before the missing keys, because a bad value leaves its `seen` bit unset and would
  // otherwise be reported as absent.
  if (!st.error.empty()) return Err(st.error);
  for (const auto& k : kKeys)
    if (!(st.seen & k.bit)) return Err(fmt::format("config.ini has no `{}` in section [{}]", k.name, k.section));
  const auto& c = st.config;
  if (c.sr == 0) return Err(std::string("config.ini: sr must not be 0"));
  // This also makes fft_size even and non-zero, so the bin count fft_size / 2 + 1 used below
  // equals hop_size + 1, for example 481 for a hop of 480.
  if (c.hop_size == 0 || c.fft_size != 2 * c.hop_size)
    return Err(fmt::format("config.ini: fft_size {} must be twice hop_size {}", c.fft_size, c.hop_size));
  if (c.nb_erb == 0 || c.nb_erb > c.fft_size / 2 + 1)
    return Err(fmt::format("config.ini: nb_erb {} does not fit {} bins", c.nb_erb, c.fft_size / 2 + 1));
  if (c.nb_df == 0 || c.nb_df > c.fft_size / 2 + 1)
    return Err(fmt::format("config.ini: nb_df {} does not fit {} bins", c.nb_df, c.fft_size / 2 + 1));
  if (c.df_order == 0 || c.df_order > 64) return Err(fmt::format("config.ini: df_order {} is out of range", c.df_order));
  if (c.df_lookahead > c.conv_lookahead || c.conv_lookahead > 16)
    return Err(fmt::format("config.ini: df_lookahead {} must not exceed conv_lookahead {} (at most 16)", c.df_lookahead,
                           c.conv_lookahead));
  if (!(c.norm_tau > 0)) return Err(std::string("config.ini: norm_tau must be positive"));
  // Without this the minimum widths alone could ask for more bins than exist: 32 bands of at least
  // 2 bins need 64 of 481, which fits.
  if (c.min_nb_erb_freqs * c.nb_erb > c.fft_size / 2 + 1)
    return Err(fmt::format("config.ini: {} ERB bands of at least {} bins do not fit", c.nb_erb, c.min_nb_erb_freqs));
  return c;
}

// Lets the unique_ptr free the reader on every early return of read_default_params.
struct ArchiveCloser {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};

// libarchive leaves the error text null for some damaged streams.
std::string archive_error(archive* a) {
  if (const char* text = archive_error_string(a)) return text;
  return "damaged or unreadable data";
}

}  // namespace

Result<DfParams, DfLoadError> read_default_params(std::span<const std::uint8_t> bytes) {
  using Kind = DfLoadError::Kind;
  if (bytes.empty()) return Err(DfLoadError{Kind::NoArchive, "no DeepFilterNet3 model archive is built into this program"});
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return Err(DfLoadError{Kind::Archive, fmt::format("model archive: {}", archive_error(a.get()))});
  DfParams params;
  std::vector<std::uint8_t> config;
  // Ties each required archive path to the buffer that receives it. The config text goes to a
  // local buffer because it still has to be parsed.
  struct Member {
    const char* name;
    std::vector<std::uint8_t>* out;
    bool found;
  } members[] = {{"tmp/export/enc.onnx", &params.enc, false},
                 {"tmp/export/erb_dec.onnx", &params.erb_dec, false},
                 {"tmp/export/df_dec.onnx", &params.df_dec, false},
                 {"tmp/export/config.ini", &config, false}};
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    std::string_view path(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    // Tar archives packed from the current directory often prefix their paths with `./`; both
    // forms match.
    if (path.starts_with("./")) path.remove_prefix(2);
    for (auto& m : members) {
      if (path != m.name) continue;
      const la_int64_t size = archive_entry_size(entry);
      // The size comes from the entry header, so it is checked before memory is allocated for it.
      if (size < 0 || static_cast<std::uint64_t>(size) > kMemberLimit)
        return Err(DfLoadError{Kind::Archive, fmt::format("model archive: {} has an unusable size {}", m.name, size)});
      m.out->resize(static_cast<std::size_t>(size));
      std::size_t got = 0;
      // One read may return less than was asked for, so it repeats until the buffer is full. A
      // return of 0 means the entry's data ended early, which the size comparison below reports.
      while (got < m.out->size()) {
        const la_ssize_t n = archive_read_data(a.get(), m.out->data() + got, m.out->size() - got);
        if (n < 0) return Err(DfLoadError{Kind::Archive, fmt::format("model archive: {}: {}", m.name, archive_error(a.get()))});
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got != m.out->size()) return Err(DfLoadError{Kind::Archive, fmt::format("model archive: {} is truncated", m.name)});
      m.found = true;
    }
  }
  // Only a proper end of archive is accepted; a header that yields a mere warning also ends the
  // loop and lands here.
  if (rc != ARCHIVE_EOF) return Err(DfLoadError{Kind::Archive, fmt::format("model archive: {}", archive_error(a.get()))});
  for (const auto& m : members)
    if (!m.found) return Err(DfLoadError{Kind::Archive, fmt::format("model archive has no {}", m.name)});
  auto cfg = parse_config(config);
  if (!cfg) return Err(DfLoadError{Kind::Config, std::move(cfg).error()});
  params.config = cfg.value();
  return params;
}

// Splits the bins into bands of equal width on the ERB scale, giving narrow bands at low and wide
// ones at high frequencies. nb_bands must not be 0; parse_config ensures that for nb_erb.
std::vector<std::size_t> erb_band_widths(std::uint32_t sr, std::size_t fft_size, std::size_t nb_bands,
                                         std::size_t min_nb_freqs) {
  auto freq2erb = [](double f) { return 9.265 * std::log1p(f / (24.7 * 9.265)); };
  auto erb2freq = [](double e) { return 24.7 * 9.265 * (std::exp(e / 9.265) - 1.0); };
  const double nyq = sr / 2.0, freq_width = static_cast<double>(sr) / static_cast<double>(fft_size);
  const double erb_low = freq2erb(0.0), erb_high = freq2erb(nyq);
  const double step = (erb_high - erb_low) / static_cast<double>(nb_bands);
  std::vector<std::size_t> widths(nb_bands);
  // `over` counts the bins that earlier bands took beyond their edge to reach the minimum. After
  // each band the widths so far add up to fb + over. Both are signed because n can fall below
  // zero.
  long prev = 0, over = 0;
  for (std::size_t i = 1; i <= nb_bands; ++i) {
    const long fb = std::lround(erb2freq(erb_low + static_cast<double>(i) * step) / freq_width);
    long n = fb - prev - over;
    // With edges at bins 1 and 2 and a minimum of 2, the first band has 1 bin, takes 2 and sets
    // over to 1. The second has 2 - 1 - 1 = 0, takes 2 and sets over to 2.
    if (n < static_cast<long>(min_nb_freqs)) {
      over = static_cast<long>(min_nb_freqs) - n;
      n = static_cast<long>(min_nb_freqs);
    } else {
      over = 0;
    }
    widths[i - 1] = static_cast<std::size_t>(n);
    prev = fb;
  }
  widths.back() += 1;  // fft_size/2 + 1 bins
  const std::size_t bins = fft_size / 2 + 1;
  std::size_t sum = 0;
  for (auto w : widths) sum += w;
  // Trim (or pad) the top bands so the widths cover the bins exactly.
  for (std::size_t b = nb_bands; sum > bins && b-- > 0;) {
    // Works down from the top band and leaves at least one bin in each, which may be fewer than
    // min_nb_freqs. If the sum is 483 for 481 bins and the top band is wide enough, it alone loses
    // 2.
    const std::size_t cut = std::min(sum - bins, widths[b] > 1 ? widths[b] - 1 : 0);
    widths[b] -= cut;
    sum -= cut;
  }
  if (sum < bins) widths.back() += bins - sum;
  return widths;
}

}  // namespace tamrix::dsp::df
