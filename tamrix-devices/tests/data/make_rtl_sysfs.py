#!/usr/bin/python3
"""Writes the sysfs tree of the RTL-SDR opening tests into ./sysfs-rtl (run from anywhere).

Three dongles and one other USB device, laid out as /sys/bus/usb/devices/ shows them.
"""
import os
import shutil

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sysfs-rtl")


def device(name, busnum, devnum, vendor, product, manufacturer=None, product_string=None, serial=None):
    attrs = {
        "busnum": str(busnum), "devnum": str(devnum), "devpath": name.split("-", 1)[1],
        "idVendor": vendor, "idProduct": product, "bcdDevice": "0100", "version": " 2.00",
        "bDeviceClass": "00", "bDeviceSubClass": "00", "bDeviceProtocol": "00", "speed": "480",
        "bConfigurationValue": "1", "manufacturer": manufacturer, "product": product_string,
        "serial": serial,
    }
    path = os.path.join(ROOT, name)
    os.makedirs(path, exist_ok=True)
    for key, value in attrs.items():
        if value is not None:
            with open(os.path.join(path, key), "w") as f:
                f.write(value + "\n")


def main():
    shutil.rmtree(ROOT, ignore_errors=True)
    device("1-1", 1, 5, "0bda", "2838", "Realtek", "RTL2838UHIDIR", "00000001")
    device("1-2", 1, 6, "0bda", "2832", "Generic", "RTL2832U", "ABC 123")
    device("1-3", 1, 7, "046d", "c52b", "Logitech", "USB Receiver")
    device("1-4", 1, 8, "0bda", "2838", "RTLSDRBlog", "Blog V4", "V4")


if __name__ == "__main__":
    main()
