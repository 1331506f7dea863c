#!/usr/bin/python3
"""A proxy stand-in on an independent WebRTC stack (aiortc), for the transport tests.

Reads the console's offer SDP from stdin (ended by a line "."), writes the answer SDP to stdout
(ended by a line "."), then serves: control lines are echoed back, except
  "media:<hex>"  send those bytes on the media channel,
  "close"        close the peer connection (a clean far-side close).
Only 127.0.0.1 is ever offered as a candidate.
"""
import asyncio
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402


def read_block():
    lines = []
    for line in sys.stdin:
        line = line.rstrip("\n")
        if line == ".":
            break
        lines.append(line)
    return "\r\n".join(lines) + "\r\n"


async def main():
    offer = read_block()
    pc = RTCPeerConnection()  # no ICE servers
    channels = {}
    done = asyncio.Event()

    @pc.on("datachannel")
    def on_datachannel(ch):
        channels[ch.label] = ch

        @ch.on("message")
        def on_message(msg):
            if ch.label != "tamrix-control":
                if isinstance(msg, bytes):
                    channels["tamrix-media"].send(msg)
                return
            if isinstance(msg, str) and msg.startswith("media:"):
                channels["tamrix-media"].send(bytes.fromhex(msg[6:]))
            elif msg == "close":
                asyncio.ensure_future(pc.close()).add_done_callback(lambda _: done.set())
            else:
                ch.send(msg)

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    sys.stdout.write(pc.localDescription.sdp.replace("\r\n", "\n").rstrip("\n") + "\n.\n")
    sys.stdout.flush()
    await done.wait()
    await asyncio.sleep(0.5)


asyncio.run(main())
