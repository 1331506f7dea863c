#!/usr/bin/python3
"""Writes the sysfs fixture trees of the USB layer's tests into ./sysfs (run from this folder).

Each tree is a directory of device directories with attribute files, laid out as
/sys/bus/usb/devices/ shows them (real sysfs uses symbolic links; plain folders read the same).
"""
import os
import shutil

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sysfs")

BASE = {
    "busnum": "1", "devnum": "4", "devpath": "1", "idVendor": "0bda", "idProduct": "2838",
    "bcdDevice": "0100", "version": " 2.00", "bDeviceClass": "00", "bDeviceSubClass": "00",
    "bDeviceProtocol": "00", "speed": "480", "manufacturer": "Realtek", "product": "RTL2838UHIDIR",
    "serial": "00000001", "bConfigurationValue": "1",
}
IFACE = {"bInterfaceNumber": "00", "bInterfaceClass": "ff", "bInterfaceSubClass": "ff",
         "bInterfaceProtocol": "ff"}


def write(path, attrs):
    os.makedirs(path, exist_ok=True)
    for name, value in attrs.items():
        if value is None:
            continue
        with open(os.path.join(path, name), "w") as f:
            f.write(value + "\n")


def device(tree, name, **changes):
    attrs = dict(BASE)
    attrs.update(changes)
    write(os.path.join(ROOT, tree, name), attrs)


def interface(tree, dev, name, **changes):
    attrs = dict(IFACE)
    attrs.update(changes)
    write(os.path.join(ROOT, tree, dev, name), attrs)


def main():
    shutil.rmtree(ROOT, ignore_errors=True)
    # Names: only 1-1 and 1-1.2 are devices.
    write(os.path.join(ROOT, "listing", "usb1"), {"busnum": "1", "devnum": "1"})
    write(os.path.join(ROOT, "listing", "1-0:1.0"), IFACE)
    device("listing", "1-1", busnum="3", devnum="7", devpath="0", manufacturer="  Realtek\u3000",
           serial="  ABC 123 ")
    # The directory order of these two is the file system's; their numbers are crossed so the
    # order of the result shows the sort.
    interface("listing", "1-1", "1-1:1.0", bInterfaceNumber="01", interface="second")
    interface("listing", "1-1", "1-1:1.1", bInterfaceNumber="00", interface="first")
    # An interface with an unreadable number is dropped alone.
    interface("listing", "1-1", "1-1:1.2", bInterfaceNumber="zz")
    device("listing", "1-1.2", busnum="123", devnum="9", devpath="1.2", speed="high", serial=None,
           version="1.10", idVendor="0x0bda", idProduct="2832")
    write(os.path.join(ROOT, "listing", "1-1.2:1.0"), IFACE)
    write(os.path.join(ROOT, "listing", "1-1:1.0"), IFACE)

    # Faults: each bad device is skipped with a warning, the others are listed.
    device("faults", "2-1", idVendor="0X0bda")
    device("faults", "2-2", version="2.")
    device("faults", "2-3", busnum=None)
    device("faults", "2-4", devpath="1.x", speed="20000", idVendor="0BDA")
    device("faults", "2-5", busnum="256")
    device("faults", "2-6", idVendor="0x0bda", idProduct="0x2832", version="3.20", speed="super+")
    device("faults", "2-7", devnum="-1")

    # Active configurations read at opening.
    device("configs", "1-4", bConfigurationValue="1")
    device("configs", "1-5", devnum="5", bConfigurationValue="")
    device("configs", "1-6", devnum="6", bConfigurationValue=None)


if __name__ == "__main__":
    main()
