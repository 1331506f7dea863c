#!/usr/bin/python3
# Drives a rigctld-compatible server through Hamlib's Python binding and its NET rigctl model,
# the way logging programs reach it. Prints one line per step. Argument: host:port.
import sys

import Hamlib

Hamlib.rig_set_debug(Hamlib.RIG_DEBUG_NONE)
rig = Hamlib.Rig(Hamlib.RIG_MODEL_NETRIGCTL)
rig.set_conf("rig_pathname", sys.argv[1])
rig.open()
print("open", rig.error_status)
print("freq", rig.get_freq())
rig.set_freq(Hamlib.RIG_VFO_CURR, 7010000)
print("set_freq", rig.error_status)
print("freq", rig.get_freq())
rig.set_mode(Hamlib.RIG_MODE_USB, 2400)
print("set_mode", rig.error_status)
mode, width = rig.get_mode()
print("mode", Hamlib.rig_strrmode(mode), width)
print("vfo", Hamlib.rig_strvfo(rig.get_vfo()))
rig.set_split_vfo(Hamlib.RIG_SPLIT_ON, Hamlib.RIG_VFO_B)
print("set_split", rig.error_status)
rig.set_ptt(Hamlib.RIG_VFO_CURR, Hamlib.RIG_PTT_ON)
print("ptt", rig.get_ptt())
rig.set_ptt(Hamlib.RIG_VFO_CURR, Hamlib.RIG_PTT_OFF)
print("ptt", rig.get_ptt())
print("strength", rig.get_level_i(Hamlib.RIG_LEVEL_STRENGTH), rig.error_status)
rig.set_level(Hamlib.RIG_LEVEL_RFPOWER, 0.5)
print("set_level", rig.error_status)
print("rfpower %.2f" % rig.get_level_f(Hamlib.RIG_LEVEL_RFPOWER))
print("powerstat", rig.get_powerstat())
rig.close()
