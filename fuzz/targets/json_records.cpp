// The other stored and transmitted records, chosen by the first byte: receive and transmit
// state, keyer and CW-reader settings, the spectral compressor, DSP profiles, remote targets,
// band tables and memories, key bindings and the radio set.
#include "json_round_trip.hpp"
#include "tamrix/types/band.hpp"
#include "tamrix/types/dsp_profile.hpp"
#include "tamrix/types/keyer.hpp"
#include "tamrix/types/keymap.hpp"
#include "tamrix/types/radio_set.hpp"
#include "tamrix/types/remote_target.hpp"
#include "tamrix/types/spectral.hpp"
#include "tamrix/types/state.hpp"

using namespace tamrix;
using namespace tamrix::types;

TAMRIX_FUZZ_TARGET(json_records) {
  if (input.empty()) return;
  const auto text = fuzz::as_text(input.subspan(1));
  switch (input[0] % 12) {
    case 0: fuzz::json_round_trip<RxState>(text); break;
    case 1: fuzz::json_round_trip<TxState>(text); break;
    case 2: fuzz::json_round_trip<KeyerConfig>(text); break;
    case 3: fuzz::json_round_trip<CwReaderConfig>(text); break;
    case 4: fuzz::json_round_trip<SpectralCompressorSettings>(text); break;
    case 5: fuzz::json_round_trip<DspProfile>(text); break;
    case 6: fuzz::json_round_trip<RemoteTarget>(text); break;
    case 7: fuzz::json_round_trip<BandTable>(text); break;
    case 8: fuzz::json_round_trip<BandMemoryMap>(text); break;
    case 9: fuzz::json_round_trip<Keymap>(text); break;
    case 10: fuzz::json_round_trip<RadioSet>(text); break;
    case 11: fuzz::json_round_trip<LegacyBandMemoryMap>(text); break;
  }
}
