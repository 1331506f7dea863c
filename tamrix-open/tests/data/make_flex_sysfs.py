#!/usr/bin/python3
"""Writes the sysfs trees of the FLEX-1500 opening tests into ./sysfs-flex and ./sysfs-noflex.

sysfs-flex: two FLEX-1500s (products 0x1502 and 0x1501) and one other USB device;
sysfs-noflex: the other device alone. Laid out as /sys/bus/usb/devices/ shows them.
"""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))


def device(root, name, busnum, devnum, vendor, product, manufacturer=None, product_string=None, serial=None):
    attrs = {
        "busnum": str(busnum), "devnum": str(devnum), "devpath": name.split("-", 1)[1],
        "idVendor": vendor, "idProduct": product, "bcdDevice": "0100", "version": " 2.00",
        "bDeviceClass": "00", "bDeviceSubClass": "00", "bDeviceProtocol": "00", "speed": "480",
        "bConfigurationValue": "1", "manufacturer": manufacturer, "product": product_string,
        "serial": serial,
    }
    path = os.path.join(root, name)
    os.makedirs(path, exist_ok=True)
    for key, value in attrs.items():
        if value is not None:
            with open(os.path.join(path, key), "w") as f:
                f.write(value + "\n")


def main():
    flex = os.path.join(HERE, "sysfs-flex")
    noflex = os.path.join(HERE, "sysfs-noflex")
    for root in (flex, noflex):
        shutil.rmtree(root, ignore_errors=True)
    device(flex, "1-5", 1, 10, "2192", "1502", None, "FLEX-1500", "1500-0001")
    device(flex, "1-6", 1, 11, "2192", "1501", None, "FLEX-1500", "1500-0002")
    device(flex, "1-3", 1, 7, "046d", "c52b", "Example", "USB Receiver")
    device(noflex, "1-3", 1, 7, "046d", "c52b", "Example", "USB Receiver")


if __name__ == "__main__":
    main()
