// The fixed capability texts: the console presents itself as rig model 2, 150 kHz to 54 MHz.
#include "tamrix/rigctl/dispatch.hpp"

namespace tamrix::rigctl {

namespace {

constexpr std::string_view kDumpCaps =
    "Caps dump for model: 2\n"
    "Mfg name: Tamrix\n"
    "Model name: Tamrix\n"
    "Backend version: 0.1\n"
    "Backend status: Beta\n"
    "Rig type: Transceiver\n"
    "PTT type: RIG\n"
    "DCD type: None\n"
    "Port type: Network\n"
    "Can set Frequency: Y\n"
    "Can get Frequency: Y\n"
    "Can set Mode: Y\n"
    "Can get Mode: Y\n"
    "Can set VFO: Y\n"
    "Can get VFO: Y\n"
    "Can set Split: Y\n"
    "Can get Split: Y\n"
    "Can set PTT: Y\n"
    "Can get PTT: Y\n"
    "Can get Level: Y\n"
    "Can set Level: Y\n"
    "Can send Morse: Y\n"
    "Can get Power Stat: Y\n"
    "Can set RIT: Y\n"
    "Can get RIT: Y\n"
    "Can set XIT: Y\n"
    "Can get XIT: Y\n";

// Hamlib's dump_state layout, protocol version 1; the hexadecimal values are Hamlib bit masks.
constexpr std::string_view kDumpState =
    "1\n"
    "2\n"
    "0\n"
    "150000.000000 54000000.000000 0x90dff -1 -1 0x16000003 0x3\n"
    "0 0 0 0 0 0 0\n"
    "150000.000000 54000000.000000 0x90dff -1 -1 0x16000003 0x3\n"
    "0 0 0 0 0 0 0\n"
    "0x90dff 1\n"
    "0x90dff 10\n"
    "0x90dff 100\n"
    "0x90dff 1000\n"
    "0 0\n"
    "0xc0c 2700\n"
    "0xc0c 1800\n"
    "0xc0c 3300\n"
    "0x82 500\n"
    "0x82 250\n"
    "0x82 2400\n"
    "0x10001 6000\n"
    "0x10001 4000\n"
    "0x10001 8000\n"
    "0x20 12000\n"
    "0x80000 6000\n"
    "0 0\n"
    "9999\n"
    "9999\n"
    "0\n"
    "0\n"
    "\n"
    "\n"
    "0x8110b30e\n"
    "0x8110b30e\n"
    "0x3793a\n"
    "0x3793a\n"
    "0x0\n"
    "0x0\n"
    "vfo_ops=0x1863\n"
    "ptt_type=0x5\n"
    "targetable_vfo=0x3\n"
    "has_set_vfo=1\n"
    "has_get_vfo=1\n"
    "has_set_freq=1\n"
    "has_get_freq=1\n"
    "has_set_conf=0\n"
    "has_get_conf=0\n"
    "has_power2mW=1\n"
    "has_mW2power=1\n"
    "has_get_ant=1\n"
    "has_set_ant=1\n"
    "timeout=2000\n"
    "rig_model=2\n"
    "done\n";

static_assert(kDumpCaps.size() == 473);
static_assert(kDumpState.size() == 615);

}  // namespace

std::string_view dump_caps_text() { return kDumpCaps; }
std::string_view dump_state_text() { return kDumpState; }

}  // namespace tamrix::rigctl
