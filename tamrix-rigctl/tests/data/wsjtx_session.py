#!/usr/bin/python3
# The calls a digital-mode program (WSJT-X and the like) makes through Hamlib's NET rigctl
# model, printed one line per step for the test to compare. Argument: host:port.
import sys

import Hamlib

Hamlib.rig_set_debug(Hamlib.RIG_DEBUG_NONE)
rig = Hamlib.Rig(Hamlib.RIG_MODEL_NETRIGCTL)
rig.set_conf("rig_pathname", sys.argv[1])
rig.open()
# Every read asks the server: the test checks what the server answers, not the client's cache.
Hamlib.rig_set_cache_timeout_ms(rig.rig, Hamlib.HAMLIB_CACHE_ALL, 0)
print("open", rig.error_status)
print("freq %d" % rig.get_freq())
rig.set_freq(Hamlib.RIG_VFO_CURR, 14074000)
print("set_freq", rig.error_status)
print("freq %d" % rig.get_freq())


def mode(label, m, width):
    rig.set_mode(m, width)
    status = rig.error_status
    got, got_width = rig.get_mode()
    print("%s %d %s %d" % (label, status, Hamlib.rig_strrmode(got), got_width))


mode("usb", Hamlib.RIG_MODE_USB, 2400)
mode("pktusb", Hamlib.RIG_MODE_PKTUSB, 3000)
mode("nochange", Hamlib.RIG_MODE_PKTUSB, -1)  # RIG_PASSBAND_NOCHANGE
mode("normal", Hamlib.RIG_MODE_USB, 0)  # RIG_PASSBAND_NORMAL
mode("pktusb", Hamlib.RIG_MODE_PKTUSB, 3000)

# Split as WSJT-X runs it: the transmit frequency on VFO B, split on, then off again.
rig.set_split_freq(Hamlib.RIG_VFO_CURR, 14075500)
print("set_split_freq", rig.error_status)
rig.set_split_vfo(Hamlib.RIG_SPLIT_ON, Hamlib.RIG_VFO_B)
print("split_on", rig.error_status)
rig.set_split_vfo(Hamlib.RIG_SPLIT_OFF, Hamlib.RIG_VFO_A)
print("split_off", rig.error_status)

rig.set_vfo(Hamlib.RIG_VFO_B)
print("set_vfo", rig.error_status, Hamlib.rig_strvfo(rig.get_vfo()))
print("freq %d" % rig.get_freq())
rig.set_vfo(Hamlib.RIG_VFO_A)
print("freq %d" % rig.get_freq())

rig.set_ptt(Hamlib.RIG_VFO_CURR, Hamlib.RIG_PTT_ON)
print("ptt", rig.get_ptt())
rig.set_ptt(Hamlib.RIG_VFO_CURR, Hamlib.RIG_PTT_OFF)
print("ptt", rig.get_ptt())

print("strength", rig.get_level_i(Hamlib.RIG_LEVEL_STRENGTH), rig.error_status)
print("swr %.1f %d" % (rig.get_level_f(Hamlib.RIG_LEVEL_SWR), rig.error_status))
print("alc %.1f %d" % (rig.get_level_f(Hamlib.RIG_LEVEL_ALC), rig.error_status))
rig.set_level(Hamlib.RIG_LEVEL_RFPOWER, 0.5)
print("set_level", rig.error_status)
print("rfpower %.2f %d" % (rig.get_level_f(Hamlib.RIG_LEVEL_RFPOWER), rig.error_status))

# Every function the server announces, switched on, read, switched off, read.
announced = rig.state.has_get_func | rig.state.has_set_func
for bit in range(64):
    func = 1 << bit
    if not announced & func:
        continue
    name = Hamlib.rig_strfunc(func)
    rig.set_func(func, 1)
    on_status = rig.error_status
    on = rig.get_func(func)
    rig.set_func(func, 0)
    off_status = rig.error_status
    off = rig.get_func(func)
    print("func %s %d %d %d %d" % (name, on_status, on, off_status, off))

rig.close()
print("close", rig.error_status)
