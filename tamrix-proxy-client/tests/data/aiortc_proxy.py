#!/usr/bin/python3
"""A proxy stand-in on an independent WebRTC stack (aiortc), for the transport and session tests.

Reads the console's offer SDP from stdin (ended by a line "."), writes the answer SDP to stdout
(ended by a line "."), then serves. Only 127.0.0.1 is ever offered as a candidate.

Echo mode (no argument): control lines are echoed back, except
  "media:<hex>"  send those bytes on the media channel ("media:" alone: an empty message),
  "padded:<n>:<hex>"  send n zero bytes followed by those bytes as one media message,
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
HTTP mode ("--http"): the proxy as a LAN client reaches it. Serves plain HTTP on 127.0.0.1
(first line on stdout: {"t": "listening", "port"}), GET /api/devices with one radio and POST
/api/offer with the answer to a {"type":"offer","sdp"} body; each request is reported as
{"t": "http", "method", "path", "query"} (an offer also with "candidates", the address of each of
its candidates, and "max_message_size", its a=max-message-size or null). The session behaves as in session mode, and the far
end is a small radio: after the console's "connect:" line it reports its state (receive
frequency, mode, filter) and a receive meter, streams a noise spectrum with one peak (at a
quarter of the span right of the centre) at the configured rate and bin count, and a 700 Hz tone
as main audio every 20 ms in the configured codec; "proxy:config:" lines change the stream at
once (reported as {"t": "config", ...}); SetRxFrequency, SetRxMode, SetRxFilter and the
receiver-0 ApplyRxState commands change the state, which is reported back. Stdin "offerstatus:N" makes later offers fail with
status N. A data channel of an answered offer that closes is reported as {"t": "channel closed", "n", "label"}, n counting the
answered offers from 0.

"ping:N" lines are answered "pong:N" unless stdin has said "nopong". Stdin after the answer:
  "nopong" / "pong"   stop / resume answering pings,
  "pongdelay:MS"      answer each ping MS milliseconds late,
  "close"             close the peer connection.
"""
import asyncio
import faulthandler
import json
import math
import signal
import struct
import sys
import warnings

import aioice.ice

# SIGUSR1 prints every thread's stack to stderr: what a stand-in that seems stuck is doing.
faulthandler.register(signal.SIGUSR1, all_threads=True)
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


MODES = ["LSB", "USB", "DSB", "CWL", "CWU", "FM", "AM", "SAM", "DIGL", "DIGU", "DRM", "SPEC", "TUNE", "WFM"]
TONE_HZ = 700.0
TONE_LEVEL = 0.3
SPAN_HZ = 48000
NOISE_DB = -95
PEAK_DB = -35


class Radio:
    """The radio behind the stand-in: its state, its streams and its answers to commands."""

    def __init__(self):
        self.freq = 14_074_000
        self.mode = 1  # USB
        self.filter = (100, 2800)
        self.config = {"codec": "opus32", "waterfall": "on", "bins": 4096, "rate": 12}
        self.media = None
        self.connected = False  # the console's "connect:" line has arrived
        self.tasks = []
        self.sample = 0
        self.seq = 0
        self.opus = None
        self.rng = __import__("random").Random(7)

    # ---- frames (little-endian, as the console decodes them) ----
    def send(self, frame):
        if self.media is not None and self.media.readyState == "open":
            self.media.send(frame)

    def send_state(self):
        self.send(struct.pack("<BBBQ", 0xA3, 4, 0, self.freq))
        self.send(struct.pack("<BBBB", 0xA3, 5, 0, self.mode))
        self.send(struct.pack("<BBBii", 0xA3, 6, 0, *self.filter))

    def send_meter(self):
        self.send(struct.pack("<BBddd", 0xA2, 0, -73.0, 0.5, 20.0))

    def spectrum_frame(self):
        n = max(16, min(int(self.config["bins"]), 65000))
        peak = (3 * n) // 4
        width = max(2, n // 100)
        bins = bytearray()
        for i in range(n):
            v = PEAK_DB if abs(i - peak) <= width else NOISE_DB + self.rng.randint(-3, 3)
            bins.append(v & 0xFF)
        return struct.pack("<BBHQIH", 0xA1, 0, 0, self.freq, SPAN_HZ, n) + bytes(bins)

    def audio_frame(self):
        codec = self.config["codec"]
        self.seq = (self.seq + 1) & 0xFFFF
        if codec == "adaptive":
            # Class 6: 12 kHz, interpolated by four on the console's side.
            n, rate = 240, 12000.0
        else:
            n, rate = 960, 48000.0
        start = self.sample
        self.sample += 960
        t0 = start / 48000.0
        pcm = [int(TONE_LEVEL * 32767 * math.sin(2 * math.pi * TONE_HZ * (t0 + k / rate))) for k in range(n)]
        raw = struct.pack("<%dh" % n, *pcm)
        if codec == "pcm":
            return struct.pack("<BBHH", 0xA0, 0, self.seq, n) + raw
        if codec == "ulaw":
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                import audioop
                return struct.pack("<BBHH", 0xA0, 1, self.seq, n) + audioop.lin2ulaw(raw, 2)
        if codec == "adaptive":
            return struct.pack("<BBHHB", 0xA0, 3, self.seq, n, 6) + raw
        return self.opus_frame(codec, pcm)

    def opus_frame(self, codec, pcm):
        import av
        import numpy
        rate = 64000 if codec == "opus64" else 32000
        if self.opus is None or self.opus[0] != rate:
            ctx = av.CodecContext.create("libopus", "w")
            ctx.sample_rate = 48000
            ctx.layout = "mono"
            ctx.format = "s16"
            ctx.bit_rate = rate
            self.opus = (rate, ctx, 0)
        _, ctx, pts = self.opus
        frame = av.AudioFrame.from_ndarray(numpy.array(pcm, dtype=numpy.int16).reshape(1, -1), format="s16",
                                           layout="mono")
        frame.sample_rate = 48000
        frame.pts = pts
        self.opus = (rate, ctx, pts + len(pcm))
        packets = [bytes(p) for p in ctx.encode(frame)]
        return [struct.pack("<BBHH", 0xA0, 2, self.seq, len(pcm)) + p for p in packets]

    # ---- streams ----
    async def audio_loop(self):
        loop = asyncio.get_running_loop()
        start = loop.time()
        k = 0
        while True:
            frames = self.audio_frame()
            for f in frames if isinstance(frames, list) else [frames]:
                self.send(f)
            k += 1
            await asyncio.sleep(max(0.0, start + k * 0.02 - loop.time()))

    async def spectrum_loop(self):
        k = 0
        while True:
            self.send(self.spectrum_frame())
            if k % 4 == 0:
                self.send_meter()
            k += 1
            await asyncio.sleep(1.0 / max(1, int(self.config["rate"])))

    def start(self, media):
        if self.tasks:
            return
        self.media = media
        self.send_state()
        self.send_meter()
        self.tasks = [asyncio.ensure_future(self.audio_loop()), asyncio.ensure_future(self.spectrum_loop())]

    def stop(self):
        for t in self.tasks:
            t.cancel()
        self.tasks = []

    # ---- control ----
    def configure(self, line):
        for item in line[len("proxy:config:"):].split(","):
            key, _, value = item.partition("=")
            if key in ("bins", "rate"):
                try:
                    self.config[key] = int(value)
                except ValueError:
                    pass
            elif key in ("codec", "waterfall"):
                self.config[key] = value
        emit(dict({"t": "config"}, **self.config))

    def command(self, cmd):
        if not isinstance(cmd, dict):
            return
        if "SetRxFrequency" in cmd:
            self.freq = int(cmd["SetRxFrequency"]["freq"])
        elif "SetRxMode" in cmd and cmd["SetRxMode"].get("mode") in MODES:
            self.mode = MODES.index(cmd["SetRxMode"]["mode"])
        elif "SetRxFilter" in cmd:
            f = cmd["SetRxFilter"]
            self.filter = (int(f.get("low", self.filter[0])), int(f.get("high", self.filter[1])))
        elif "ApplyRxState" in cmd and cmd["ApplyRxState"].get("rx", 0) == 0:
            st = cmd["ApplyRxState"].get("state", {})
            self.freq = int(st.get("frequency", self.freq))
            if st.get("mode") in MODES:
                self.mode = MODES.index(st["mode"])
            self.filter = (int(st.get("filter_low", self.filter[0])), int(st.get("filter_high", self.filter[1])))
        else:
            return
        self.send_state()


async def session(pc, done, control_from_stdin=True, radio=None):
    state = {"pong": True, "delay": 0.0}
    pieces = {}
    mic = MicDecoder()
    channels = {}

    @pc.on("datachannel")
    def on_datachannel(ch):
        channels[ch.label] = ch
        emit({"t": "channel", "label": ch.label, "ordered": ch.ordered, "max_retransmits": ch.maxRetransmits})
        if radio and radio.connected and ch.label == "tamrix-media":
            radio.start(ch)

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
                cmd = json.loads(msg[4:])
                emit({"t": "cmd", "json": cmd})
                if radio:
                    radio.command(cmd)
            elif radio and msg.startswith("connect:"):
                radio.connected = True
                if "tamrix-media" in channels:
                    radio.start(channels["tamrix-media"])
            elif radio and msg.startswith("proxy:config:"):
                radio.configure(msg)
            elif msg.startswith("cmdc:"):
                ident, i, n, piece = msg[5:].split(":", 3)
                ident, i, n = int(ident), int(i), int(n)
                emit({"t": "cmdc", "id": ident, "i": i, "n": n, "bytes": len(piece.encode())})
                got = pieces.setdefault(ident, {})
                got[i] = piece
                if len(got) == n:
                    cmd = json.loads("".join(got[k] for k in range(n)))
                    emit({"t": "cmd", "id": ident, "json": cmd})
                    del pieces[ident]
                    if radio:
                        radio.command(cmd)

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

    if control_from_stdin:
        asyncio.ensure_future(control())


DEVICES = [{"hw_type": "Stand-in", "protocol": "Protocol 1", "addr": "127.0.0.1:1024", "firmware_version": 7,
            "mac": "02:00:00:00:00:01"}]


async def http_mode():
    from aiohttp import web

    state = {"offer_status": 200, "pcs": []}

    async def devices(request):
        emit({"t": "http", "method": request.method, "path": request.path, "query": request.query_string})
        return web.json_response(DEVICES)

    async def offer(request):
        body = await request.json()
        sdp_lines = body.get("sdp", "").splitlines()
        candidates = [line.split()[4] for line in sdp_lines if line.startswith("a=candidate:")]
        sizes = [line.split(":", 1)[1] for line in sdp_lines if line.startswith("a=max-message-size:")]
        emit({"t": "http", "method": request.method, "path": request.path, "query": request.query_string,
              "content_type": request.headers.get("Content-Type"), "type": body.get("type"),
              "candidates": candidates, "max_message_size": int(sizes[0]) if sizes else None})
        if state["offer_status"] != 200:
            return web.Response(status=state["offer_status"], text="refused")
        pc = RTCPeerConnection()
        n = len(state["pcs"])
        state["pcs"].append(pc)
        radio = Radio()

        @pc.on("connectionstatechange")
        def on_state():
            if pc.connectionState in ("failed", "closed"):
                radio.stop()

        @pc.on("datachannel")
        def on_channel(ch):
            @ch.on("close")
            def on_close():
                emit({"t": "channel closed", "n": n, "label": ch.label})

        await session(pc, asyncio.Event(), control_from_stdin=False, radio=radio)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=body["sdp"], type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        return web.json_response({"type": "answer", "sdp": pc.localDescription.sdp})

    app = web.Application()
    app.router.add_get("/api/devices", devices)
    app.router.add_post("/api/offer", offer)
    runner = web.AppRunner(app, handle_signals=False)
    await runner.setup()
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    site = web.TCPSite(runner, "127.0.0.1", port)
    await site.start()
    emit({"t": "listening", "port": site._server.sockets[0].getsockname()[1]})
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        line = line.strip()
        if line.startswith("offerstatus:"):
            state["offer_status"] = int(line[12:])
        # The test goes on only once the line has taken effect: an offer may be on its way.
        emit({"t": "told", "line": line})


async def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--http":
        await http_mode()
        return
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
    # The channels open on separate streams with no order between them: "media:" lines may
    # arrive before the media channel is announced here, and wait for it.
    waiting = []

    def send_media(data):
        if "tamrix-media" in channels:
            channels["tamrix-media"].send(data)
        else:
            waiting.append(data)

    @pc.on("datachannel")
    def on_datachannel(ch):
        channels[ch.label] = ch
        if ch.label == "tamrix-media":
            for data in waiting:
                ch.send(data)
            waiting.clear()

        @ch.on("message")
        def on_message(msg):
            if ch.label != "tamrix-control":
                if isinstance(msg, bytes):
                    send_media(msg)
                return
            if isinstance(msg, str) and msg.startswith("media:"):
                send_media(bytes.fromhex(msg[6:]))
            elif isinstance(msg, str) and msg.startswith("padded:"):
                n, data = msg[7:].split(":", 1)
                send_media(bytes(int(n)) + bytes.fromhex(data))
            elif msg == "close":
                asyncio.ensure_future(pc.close()).add_done_callback(lambda _: done.set())
            else:
                ch.send(msg)


asyncio.run(main())
