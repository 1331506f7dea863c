#!/usr/bin/python3
"""A loopback broker for the broker-client and hub tests (Debian's aiohttp).

Usage: broker_hub.py DIR
Makes a CA and a certificate for 127.0.0.1 in DIR (ca.pem, server.pem, server.key), then serves
HTTPS and plain HTTP on 127.0.0.1, ports chosen by the system, plus a TCP port that accepts and
never answers, and a STUN responder on UDP. Prints one line
  READY <https> <http> <silent> <stun>
then, for each request, "REQ <json>"; for each hub message "WS <case> <json text>", for a close
frame from the client "WSCLOSE <case> <code>", for a STUN request "STUN". The first path
segment chooses the canned behaviour ("/<case>/api/..." and "/<case>/ws/client"); the case
"console" answers each API path as an account would and its hub is that of "e2e". "expiry" answers
the API as "console" does; its hub gives each token one session (to a stand-in in session mode,
which closes it two seconds after the console's "connect:" line) and refuses the token from then
on with "token expired".
"""
import asyncio
import datetime
import ipaddress
import json
import os
import ssl
import sys

from aiohttp import WSMsgType, web
from aioice import stun
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def make_certs(d):
    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "test broker CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(d, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(d, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(d, "server.key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


ENTRY = {"proxy_id": "p1", "name": "Shack", "role": "owner", "public_role": None, "via_public": True,
         "online": True, "radios": [{"addr": "10.0.0.2:1024", "hw_type": "test-hw", "mac": "00:1c:c0:a2:13:dd"}]}
BARE = {"proxy_id": "p2", "role": "guest", "online": False, "radios": [], "extra": [1, {"x": None}]}

# case -> (status, body); body None: empty
CANNED = {
    "login_min": (200, '{"token":"tok-A1"}'),
    "login_full": (200, '{"status":"pending","extra":{"a":[1]},"email_verified":true,"token":"tok-B2"}'),
    "login_empty_token": (200, '{"token":""}'),
    "login_no_token": (200, '{"email_verified":true}'),
    "login_dup": (200, '{"token":"a","token":"b"}'),
    "login_not_json": (200, "<html>hello</html>"),
    "refused": (401, "invalid credentials"),
    "refused_empty": (401, None),
    "bad_gateway": (502, None),
    "not_found": (404, "no such route"),
    "server_error": (500, "boom"),
    "long_text": (403, "\u00e9" * 150 + "x" * 100),
    "list": (200, json.dumps([ENTRY, BARE])),
    "list_empty": (200, " [ ] \n"),
    "list_object": (200, "{}"),
    "list_null_radios": (200, json.dumps([ENTRY, dict(BARE, radios=None)])),
    "list_no_online": (200, json.dumps([{k: v for k, v in BARE.items() if k != "online"}])),
    "list_trailing": (200, "[] x"),
    "claimed": (201, '{"whatever": true}'),
    "redirect": (302, None),
    "offer_created": (201, '{"type":"whatever","sdp":"v=0\\r\\n"}'),
    "devices": (200, json.dumps([
        {"hw_type": "Hermes", "protocol": "Protocol 1", "addr": "10.0.0.7:1024", "firmware_version": 33,
         "mac": "00:1c:c0:a2:13:dd", "extra": [1]},
        ["Orion", "Protocol 2", "10.0.0.8:1024", 21, "00:1c:c0:a2:13:de"]])),
    "devices_no_mac": (200, json.dumps([
        {"hw_type": "Hermes", "protocol": "Protocol 1", "addr": "10.0.0.7:1024", "firmware_version": 33,
         "mac": "00:1c:c0:a2:13:dd"},
        {"hw_type": "Orion", "protocol": "Protocol 2", "addr": "10.0.0.8:1024", "firmware_version": 21}])),
    "devices_fw300": (200, json.dumps([
        {"hw_type": "Hermes", "protocol": "Protocol 1", "addr": "10.0.0.7:1024", "firmware_version": 300,
         "mac": "00:1c:c0:a2:13:dd"}])),
    "devices_dup": (200, '[{"hw_type":"a","hw_type":"b","protocol":"p","addr":"x","firmware_version":1,"mac":"m"}]'),
}

# A whole account for the console's own tests: each path its own answer.
CONSOLE = {
    "auth/login": (200, '{"token":"tok-console-1","email_verified":true,"status":"active"}'),
    "proxies": (200, json.dumps([ENTRY, BARE])),
    "claim": (201, None),
    "auth/logout": (204, None),
}


async def canned(request):
    case = request.match_info["case"]
    body = await request.text()
    out("REQ " + json.dumps({"case": case, "method": request.method, "path": request.path,
                             "authorization": request.headers.get("Authorization"),
                             "content_type": request.headers.get("Content-Type"), "body": body,
                             "query": request.query_string}))
    if case == "silent":
        await asyncio.sleep(3600)
    if case == "stall_body":
        resp = web.StreamResponse(status=200)
        resp.content_length = 1000
        await resp.prepare(request)
        await resp.write(b"[")
        await asyncio.sleep(3600)
    if case == "huge":
        return web.Response(status=200, body=b"[" + b" " * (4 << 20) + b"]", content_type="application/json")
    if case in ("console", "expiry"):
        status, text = CONSOLE.get(request.match_info["rest"], (404, "unknown path"))
    else:
        status, text = CANNED.get(case, (404, "unknown case " + case))
    headers = {"Location": "http://127.0.0.1:1/elsewhere"} if status == 302 else None
    return web.Response(status=status, body=(text or "").encode(), headers=headers,
                        content_type="application/json" if status < 300 else "text/plain")


# ---- hub ----

PROXIES = []  # aiortc stand-ins, kept alive until the server ends
SPENT = set()  # "expiry": the tokens whose one session has been given


class Proxy:
    async def start(self, *args):
        self.p = await asyncio.create_subprocess_exec("/usr/bin/python3", os.path.join(HERE, "aiortc_proxy.py"), *args,
                                                      stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        PROXIES.append(self.p)

    async def close_after_connect(self, seconds):
        # Session mode reports on stdout (read on, so that it never waits on a full pipe): the
        # session is closed that long after the console's "connect:" line.
        closing = None
        while True:
            line = await self.p.stdout.readline()
            if not line:
                return
            report = json.loads(line)
            if closing is None and report.get("t") == "line" and report.get("text", "").startswith("connect:"):
                closing = asyncio.ensure_future(self.close_later(seconds))

    async def close_later(self, seconds):
        await asyncio.sleep(seconds)
        self.p.stdin.write(b"close\n")
        await self.p.stdin.drain()

    async def answer(self, offer):
        self.p.stdin.write(offer.replace("\r\n", "\n").rstrip("\n").encode() + b"\n.\n")
        await self.p.stdin.drain()
        lines = []
        while True:
            line = (await self.p.stdout.readline()).decode()
            if line in (".\n", ""):
                break
            lines.append(line.rstrip("\n"))
        return "\r\n".join(lines) + "\r\n"


def session_ready(sid, stun_port, **extra):
    servers = [
        {"urls": ["stun:127.0.0.1:%d" % stun_port], "username": None},       # used
        {"urls": ["turns:127.0.0.1:5349", "turn:127.0.0.1:3478?transport=tcp"],
         "username": "u", "credential": "c"},                                  # nothing usable
        {"urls": ["stun:127.0.0.1:53", "turn:127.0.0.1:53?transport=udp", "STUN:127.0.0.1:3478"]},
    ]
    return dict({"ice_servers": servers, "note": "unknown keys are ignored", "session_id": sid, "t": "session_ready"},
                **extra)


async def hub(request):
    case = request.match_info["case"]
    ws = web.WebSocketResponse(autoclose=False, max_msg_size=0)
    await ws.prepare(request)
    inbox = asyncio.Queue()

    async def reader():
        while True:  # not "async for": it hides the close message
            msg = await ws.receive()
            if msg.type == WSMsgType.TEXT:
                out("WS %s %s" % (case, msg.data))
                await inbox.put(json.loads(msg.data))
            elif msg.type == WSMsgType.CLOSE:
                out("WSCLOSE %s %s" % (case, msg.data))
                await ws.close()
                break
            elif msg.type in (WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                out("WSEND %s" % case)
                break
        await inbox.put(None)

    task = asyncio.ensure_future(reader())
    asked = await inbox.get()  # request_session
    stun_port = request.app["stun_port"]
    if case in ("e2e", "console"):
        proxy = Proxy()
        await proxy.start()
        await ws.send_json({"t": "ping", "nonce": 17})
        await ws.send_json({"t": "answer", "session_id": "early", "sdp": "v=0"})
        await ws.send_bytes(b"\x00\x01binary is skipped")
        await ws.send_json(session_ready("s-1", stun_port))
        while True:
            m = await inbox.get()
            if m is None or m["t"] == "offer":
                break
        if m is None:
            return ws
        await ws.send_json(session_ready("s-2", stun_port))
        await ws.send_json({"t": "ping", "nonce": 18446744073709551615})
        sdp = await proxy.answer(m["sdp"])
        await ws.send_json({"t": "answer", "session_id": "another-session", "sdp": "v=0\r\nm=application 9\r\n"})
        await ws.send_str('{"sdp": %s, "session_id": "s-1", "t": "answer"}' % json.dumps(sdp))
    elif case == "expiry":
        token = (asked or {}).get("auth_token")
        if token in SPENT:
            await ws.send_json({"t": "error", "message": "token expired"})
        else:
            proxy = Proxy()
            await proxy.start("--session")
            await ws.send_json(session_ready("s-1", stun_port))
            m = await inbox.get()
            if m is not None and m["t"] == "offer":
                SPENT.add(token)
                sdp = await proxy.answer(m["sdp"])
                await ws.send_json({"t": "answer", "session_id": "s-1", "sdp": sdp})
                asyncio.ensure_future(proxy.close_after_connect(2.0))
    elif case == "dead_proxy":
        proxy = Proxy()
        await proxy.start()
        await ws.send_json(session_ready("s-1", stun_port))
        m = await inbox.get()
        sdp = await proxy.answer(m["sdp"])
        proxy.p.kill()
        await ws.send_json({"t": "answer", "session_id": "s-1", "sdp": sdp})
    elif case == "pings":
        for i in range(1000):
            if ws.closed:
                break
            await ws.send_json({"t": "ping", "nonce": i})
            await asyncio.sleep(0.1)
    elif case == "error":
        await ws.send_json({"t": "ping", "nonce": 5})
        await ws.send_json({"t": "error", "message": "proxy p1 is offline", "code": 5})
    elif case == "long_error":
        await ws.send_json({"t": "error", "message": "\u00fc" * 199 + "\U0001f4fb" * 20})
    elif case == "close":
        await ws.send_bytes(b"\x01")
        await ws.close()
    elif case == "drop":
        request.transport.abort()
    elif case == "malformed":
        await ws.send_str('{"t":"ping","nonce":1')
    elif case == "unknown_tag":
        await ws.send_str('{"t":"pong","nonce":1}')
    elif case == "urls_string":
        await ws.send_json({"t": "session_ready", "session_id": "s", "ice_servers": [{"urls": "stun:127.0.0.1:1"}]})
    elif case == "trailing":
        await ws.send_str('{"t":"ping","nonce":1} {}')
    elif case == "huge":
        await ws.send_str('{"t":"error","message":"' + "x" * (1 << 20) + '"}')
    elif case == "no_answer":
        await ws.send_json(session_ready("s-1", stun_port))
        await ws.send_json({"t": "ping", "nonce": 3})
        m = await inbox.get()
        await ws.send_json({"t": "answer", "session_id": "another-session", "sdp": "v=0\r\n"})
    elif case == "bad_answer":
        await ws.send_json(session_ready("s-1", stun_port))
        await inbox.get()
        await ws.send_json({"t": "answer", "session_id": "s-1", "sdp": "not an sdp"})
    await task
    return ws


class Stun(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        try:
            req = stun.parse_message(data)
        except ValueError:
            return
        out("STUN")
        resp = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.RESPONSE,
                            transaction_id=req.transaction_id)
        resp.attributes["XOR-MAPPED-ADDRESS"] = addr
        self.transport.sendto(bytes(resp), addr)


async def never_answer(reader, writer):
    await asyncio.sleep(3600)


async def main():
    d = sys.argv[1]
    make_certs(d)
    loop = asyncio.get_running_loop()
    stun_transport, _ = await loop.create_datagram_endpoint(Stun, local_addr=("127.0.0.1", 0))
    app = web.Application()
    app["stun_port"] = stun_transport.get_extra_info("sockname")[1]
    app.router.add_get("/{case}/ws/client", hub)
    app.router.add_route("*", "/{case}/api/{rest:.*}", canned)
    runner = web.AppRunner(app, handle_signals=False)
    await runner.setup()
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
    # No session resumption: every connection shows its certificate to the client's check.
    tls.options |= ssl.OP_NO_TICKET
    tls.num_tickets = 0
    https = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=tls)
    http = web.TCPSite(runner, "127.0.0.1", 0)
    await https.start()
    await http.start()
    silent = await asyncio.start_server(never_answer, "127.0.0.1", 0)
    ports = [s._server.sockets[0].getsockname()[1] for s in (https, http)]
    ports.append(silent.sockets[0].getsockname()[1])
    ports.append(app["stun_port"])
    out("READY %d %d %d %d" % tuple(ports))
    await asyncio.Event().wait()


asyncio.run(main())
