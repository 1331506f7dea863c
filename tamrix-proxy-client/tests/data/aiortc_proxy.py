#!/usr/bin/python3
"""A proxy stand-in on an independent WebRTC stack (aiortc), for the transport and session tests.

Reads the console's offer SDP from stdin (ended by a line "."), writes the answer SDP to stdout
(ended by a line "."), then serves. Only 127.0.0.1 is ever offered as a candidate.

Echo mode (no argument): control lines are echoed back, except
  "media:<hex>"  send those bytes on the media channel,
  "close"        close the peer connection (a clean far-side close).
Media bytes are echoed back.

Session mode ("--session"): the far end of a console session. One JSON object per line on stdout:
  {"t": "channel", "label", "ordered", "max_retransmits"}   each channel the console opened
  {"t": "line", "text"}                                      every control line, in arrival order
  {"t": "cmd", "json"}                                       a "cmd:" line's JSON, parsed
  {"t": "cmdc", "id", "i", "n", "bytes"}                     one "cmdc:" piece (its UTF-8 length)
  {"t": "cmd", "id", "json"}                                 a command put together from its pieces
  {"t": "mic", "codec", "seq", "count", "len", "samples"}    one 0xB0 frame, decoded here: PCM16 and
        adaptive PCM as sent (class in "class"), u-law by audioop, Opus by FFmpeg's own decoder
"ping:N" lines are answered "pong:N" unless stdin has said "nopong". Stdin after the answer:
  "nopong" / "pong"   stop / resume answering pings,
  "pongdelay:MS"      answer each ping MS milliseconds late,
  "close"             close the peer connection.
"""
import asyncio
import json
import struct
import sys
import warnings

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


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class MicDecoder:
    def __init__(self):
        self.opus = None

    def frame(self, data):
        if len(data) < 6 or data[0] != 0xB0:
            return {"t": "bad", "len": len(data)}
        codec, seq, count = data[1], *struct.unpack_from("<HH", data, 2)
        payload = data[6:]
        out = {"t": "mic", "codec": codec, "seq": seq, "count": count, "len": len(data)}
        if codec == 0:
            out["samples"] = list(struct.unpack("<%dh" % (len(payload) // 2), payload))
        elif codec == 1:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                import audioop
                lin = audioop.ulaw2lin(payload, 2)
            out["samples"] = list(struct.unpack("<%dh" % (len(lin) // 2), lin))
        elif codec == 2:
            import av
            if self.opus is None:
                self.opus = av.CodecContext.create("opus", "r")
                self.opus.sample_rate = 48000
                self.opus.layout = "mono"
            samples = []
            for f in self.opus.decode(av.Packet(payload)):
                samples.extend(float(v) for v in f.to_ndarray()[0])
            out["samples"] = samples
        elif codec == 3:
            out["class"] = payload[0]
            body = payload[1:]
            out["samples"] = list(struct.unpack("<%dh" % (len(body) // 2), body))
        return out


async def session(pc, done):
    state = {"pong": True, "delay": 0.0}
    pieces = {}
    mic = MicDecoder()

    @pc.on("datachannel")
    def on_datachannel(ch):
        emit({"t": "channel", "label": ch.label, "ordered": ch.ordered, "max_retransmits": ch.maxRetransmits})

        @ch.on("message")
        def on_message(msg):
            if ch.label == "tamrix-media":
                if isinstance(msg, bytes):
                    emit(mic.frame(msg))
                return
            if not isinstance(msg, str):
                return
            emit({"t": "line", "text": msg})
            if msg.startswith("ping:") and state["pong"]:
                reply = "pong:" + msg[5:]
                if state["delay"]:
                    asyncio.get_running_loop().call_later(state["delay"], ch.send, reply)
                else:
                    ch.send(reply)
            elif msg.startswith("cmd:"):
                emit({"t": "cmd", "json": json.loads(msg[4:])})
            elif msg.startswith("cmdc:"):
                ident, i, n, piece = msg[5:].split(":", 3)
                ident, i, n = int(ident), int(i), int(n)
                emit({"t": "cmdc", "id": ident, "i": i, "n": n, "bytes": len(piece.encode())})
                got = pieces.setdefault(ident, {})
                got[i] = piece
                if len(got) == n:
                    emit({"t": "cmd", "id": ident, "json": json.loads("".join(got[k] for k in range(n)))})
                    del pieces[ident]

    async def control():
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            line = line.strip()
            if line in ("pong", "nopong"):
                state["pong"] = line == "pong"
            elif line.startswith("pongdelay:"):
                state["delay"] = int(line[10:]) / 1000.0
            elif line == "close":
                await pc.close()
                done.set()
                return

    asyncio.ensure_future(control())


async def main():
    offer = read_block()
    pc = RTCPeerConnection()  # no ICE servers
    channels = {}
    done = asyncio.Event()

    if len(sys.argv) > 1 and sys.argv[1] == "--session":
        await session(pc, done)
    else:
        echo(pc, channels, done)

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    sys.stdout.write(pc.localDescription.sdp.replace("\r\n", "\n").rstrip("\n") + "\n.\n")
    sys.stdout.flush()
    await done.wait()
    await asyncio.sleep(0.5)


def echo(pc, channels, done):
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


asyncio.run(main())
