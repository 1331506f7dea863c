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
HTTP mode ("--http"): the proxy as a LAN client reaches it. Serves plain HTTP on 127.0.0.1
(first line on stdout: {"t": "listening", "port"}), GET /api/devices with one radio and POST
/api/offer with the answer to a {"type":"offer","sdp"} body; each request is reported as
{"t": "http", "method", "path", "query"}. The session behaves as in session mode. Stdin
"offerstatus:N" makes later offers fail with status N.

"ping:N" lines are answered "pong:N" unless stdin has said "nopong". Stdin after the answer:
  "nopong" / "pong"   stop / resume answering pings,
  "pongdelay:MS"      answer each ping MS milliseconds late,
  "close"             close the peer connection.
"""
import asyncio
import faulthandler
import json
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


async def session(pc, done, control_from_stdin=True):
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
        emit({"t": "http", "method": request.method, "path": request.path, "query": request.query_string,
              "content_type": request.headers.get("Content-Type"), "type": body.get("type")})
        if state["offer_status"] != 200:
            return web.Response(status=state["offer_status"], text="refused")
        pc = RTCPeerConnection()
        state["pcs"].append(pc)
        await session(pc, asyncio.Event(), control_from_stdin=False)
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
            elif msg == "close":
                asyncio.ensure_future(pc.close()).add_done_callback(lambda _: done.set())
            else:
                ch.send(msg)


asyncio.run(main())
