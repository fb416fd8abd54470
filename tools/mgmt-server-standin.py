#!/usr/bin/python3
"""Stand-in for the management server, for tests and demos.

The HTTPS API (with --port-file), over TLS on the listen address:
  GET  /api/v<n>/entropy/<length>  -> {"entropy": "<length random hex digits>"}
  POST /api/v<n>/<anything>        -> multipart form uploads (the certificate
                                      request), answered {"status": "ok"}
  POST /nodrik_support/<kind>/<key> -> a support bundle, system report or
                                      packet capture (pcap): the
                                      part "package" stored in --store DIR as
                                      <kind>.<n> (n counting from 1, recorded
                                      as "stored"); answered with
                                      --support-answer 200 (default) or 500,
                                      or not at all ("none": the connection
                                      stays open until the client leaves),
                                      or 200 with its 240-byte body sent
                                      two bytes a second ("trickle"); a body cut
                                      short by the client (closed or reset)
                                      is recorded only as "incomplete": "true"
Every request is appended to the record file as one flat JSON object per line:
  method, path, header.<lower-case name> for each header, client_cn (the
  client certificate's common name, "" without one), served (the entropy
  text sent), part.<i>.name / .filename / .content_type / .size / .sha256,
  and for a POST whose whole body arrived, handled_s: the seconds from its
  last byte to this record (the answer follows it).

  mgmt-server-standin.py --cert server.pem --key server.key \
      --port-file port --record requests.jsonl [--client-ca ca.pem] \
      [--entropy-body TEXT]

With --port 0 (the default) the system picks a free port, written to the
port file once the server listens. SIGTERM stops it.

The management line protocol (with --m2-port; --m2-port-file gets the port
once it listens): TLS 1.2 or later (--m2-max-tls 1.1 offers only TLS 1.1, to
see a client refuse it), the certificate of --cert, a client certificate
required and checked against --client-ca. Partial lines are buffered. The
record file --m2-record gets one JSON object per event, each with "time"
(seconds since the epoch) and "event":
  connect (sni: the name the client sent or null, client_cn), line (line,
  without its line feed; client_cn), closed, refused (error: why the
  handshake failed).
Requests are answered "status <id> <session> <body>", the session word and
the bodies taken from the --scenario file, a JSON object whose keys (all
optional) are:
  session          the session word (default "S1")
  new_session      the body answering new_session (default {"status":
                   "success"}); "shared_key", when set, is added to it
  shared_key       see above
  not_initialized  answer that many new_session requests first with the
                   error "not_initialized"
  replies          {verb: body} for renew_session, end_session, publish,
                   subscribe and get (default success; subscribe gets the
                   channel, marker "m1" and data {}, get the channel and
                   data {})
  ignore           verbs left unanswered
  delay            seconds to wait before each answer
  cut_replies      cut that many answers in the middle and close the
                   connection after the half
  tick             seconds between lines "status tick <session>
                   {"status":"success"}" sent on every connection
  channels         the channel store {channel: data}: a subscribe is
                   answered with the channel, marker "m1" and its data ({}
                   for a channel the store does not hold)
  not_allowed      channels whose subscribe is refused "not_allowed"
  certificates     {digest: certificate text}: a get on
                   "certificates::attributes" for a held digest is answered
                   with data {digest: text}
A member "_comment", at any depth, is an explanation for the reader: it is
dropped when the file is read and never served. Each --certificate FILE adds
the file's text to "certificates" under the SHA-1 of its bytes (what
`sha1sum FILE` prints), as a server holds its devices' certificates.
A publish whose body holds "silent_publish": true and clear_marker are never
answered, nor are unknown verbs (which are recorded like every line).
The control socket --m2-control (a Unix stream socket) takes one command per
line and answers "ok":
  send <text>       <text> and a line feed to every connection
  sendraw <text>    <text> alone (a partial line)
  sendbig <n>       an update line of n bytes and more
  close             close every connection
  silent on|off     stop or go on answering new_session
  set <key> <json>  replace one scenario key
  push <channel> <json>  store the data (members merged into the channel)
                    and send it as an update with a new marker
  hold <channel> <json>  store the data the same way without sending it: a
                    channel that a later subscribe is answered with
  cert <pem> <key>  the certificate for the next handshakes
"""
import asyncio
import argparse
import binascii
import hashlib
import http.server
import json
import os
import quopri
import re
import secrets
import signal
import ssl
import sys
import threading
import time

ENTROPY_PATH = re.compile(r"^/api/v[0-9]+/entropy/([0-9]+)$")
SUPPORT_PATH = re.compile(r"^/nodrik_support/(support_bundle|diagnostic|pcap)/[^/]*$")
MAX_BODY = 1 << 20
# A support bundle of a profile whose logs are at their default limits.
MAX_SUPPORT_BODY = 256 << 20


def header_value(text):
    """A header's value without its parameters, and its parameters by
    lower-case name, quoted strings unquoted."""
    items, start, quoted, at = [], 0, False, 0
    while at < len(text):
        if text[at] == "\\" and quoted:
            at += 2
            continue
        if text[at] == '"':
            quoted = not quoted
        elif text[at] == ";" and not quoted:
            items.append(text[start:at])
            start = at + 1
        at += 1
    items.append(text[start:])
    params = {}
    for item in items[1:]:
        name, equals, value = item.partition("=")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        if equals:
            params[name.strip().lower()] = value
    return items[0].strip(), params


def multipart_parts(content_type, body):
    """The parts of a multipart body, each (headers by lower-case name,
    payload bytes), split on the boundary's delimiter lines; [] when the body
    is not multipart. A content transfer encoding of base64 or
    quoted-printable is undone."""
    value, params = header_value(content_type)
    boundary = params.get("boundary", "")
    if not value.lower().startswith("multipart/") or not boundary:
        return []
    delimiter = b"\r\n--" + boundary.encode()
    parts = []
    # The first delimiter has no line end before it.
    for piece in (b"\r\n" + body).split(delimiter)[1:]:
        if piece.startswith(b"--"):
            break
        line_end = piece.find(b"\r\n")
        if line_end < 0:
            continue
        head_end = piece.find(b"\r\n\r\n", line_end)
        if head_end == line_end:
            head, payload = b"", piece[line_end + 4:]
        elif head_end < 0:
            head, payload = piece[line_end + 2:], b""
        else:
            head, payload = piece[line_end + 2:head_end], piece[head_end + 4:]
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            name, colon, text = line.partition(":")
            if colon:
                headers[name.strip().lower()] = text.strip()
        encoding = headers.get("content-transfer-encoding", "").lower()
        if encoding == "base64":
            payload = binascii.a2b_base64(payload)
        elif encoding == "quoted-printable":
            payload = quopri.decodestring(payload)
        parts.append((headers, payload))
    return parts


def content_type_of(headers):
    """The part's content type, lower case and without parameters;
    text/plain when it has none or one without a subtype."""
    value = header_value(headers.get("content-type", ""))[0].lower()
    return value if value.count("/") == 1 else "text/plain"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self, extra):
        entry = {"method": self.command, "path": self.path}
        for name, value in self.headers.items():
            entry["header." + name.lower()] = value
        cert = self.connection.getpeercert() if hasattr(self.connection, "getpeercert") else None
        entry["client_cn"] = ""
        for rdn in (cert or {}).get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    entry["client_cn"] = value
        entry.update(extra)
        with open(self.server.record_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        match = ENTROPY_PATH.match(self.path)
        if not match:
            self.record({})
            self.answer(404, '{"error": "not found"}')
            return
        length = min(int(match.group(1)), 4096)
        entropy = secrets.token_hex((length + 1) // 2)[:length]
        body = self.server.entropy_body
        if body is None:
            body = json.dumps({"entropy": entropy})
        self.record({"served": entropy if self.server.entropy_body is None else ""})
        self.answer(200, body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        limit = MAX_SUPPORT_BODY if SUPPORT_PATH.match(self.path) else MAX_BODY
        if length < 0 or length > limit:
            self.record({})
            self.answer(413, '{"error": "too large"}')
            return
        try:
            body = self.rfile.read(length)
        except OSError:
            # A reset (or TLS failure) in the middle of the body.
            body = b""
        if len(body) < length:
            # The client left before its whole body arrived: no request.
            self.record({"incomplete": "true"})
            self.close_connection = True
            return
        received = time.monotonic()
        extra = {}
        package = None
        # Split on the boundary, not through a mail parser: that took many
        # seconds over a bundle of tens of megabytes, while the client waited.
        parts = multipart_parts(self.headers.get("Content-Type", ""), body)
        for index, (headers, payload) in enumerate(parts):
            disposition = header_value(headers.get("content-disposition", ""))[1]
            prefix = "part.%d." % index
            extra[prefix + "name"] = disposition.get("name", "")
            extra[prefix + "filename"] = disposition.get("filename", "")
            extra[prefix + "content_type"] = content_type_of(headers)
            extra[prefix + "size"] = str(len(payload))
            extra[prefix + "sha256"] = hashlib.sha256(payload).hexdigest()
            if extra[prefix + "name"] == "package":
                package = payload
        support = SUPPORT_PATH.match(self.path)
        if support and self.server.store and package is not None:
            self.server.stored += 1
            name = "%s.%d" % (support.group(1), self.server.stored)
            with open(os.path.join(self.server.store, name), "wb") as out:
                out.write(package)
            extra["stored"] = name
        extra["handled_s"] = "%.3f" % (time.monotonic() - received)
        self.record(extra)
        if support and self.server.support_answer == "none":
            # Silent, with the connection held open until the client gives
            # up (or a minute has passed), as a server that hangs would.
            self.connection.settimeout(60)
            try:
                self.connection.recv(1)
            except OSError:
                pass
            self.close_connection = True
            return
        if support and self.server.support_answer == "trickle":
            # The status line at once, then the body two bytes a second until
            # it is complete or the client leaves, as a server that barely
            # keeps a transfer alive would.
            data = b'{"status": "ok"}'.ljust(240)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                for at in range(0, len(data), 2):
                    self.wfile.write(data[at:at + 2])
                    time.sleep(1)
            except OSError:
                pass
            self.close_connection = True
            return
        if support and self.server.support_answer == "500":
            self.answer(500, '{"error": "failed"}')
            return
        self.answer(200, '{"status": "ok"}')


class LineServer:
    """The management line protocol over TLS, on an asyncio loop."""

    def __init__(self, record_path, scenario):
        self.record_path = record_path
        self.scenario = scenario
        self.writers = set()
        self.silent = False
        self.sni = {}
        self.context = None
        self.pushes = 0

    def record(self, event, **fields):
        entry = {"time": time.time(), "event": event}
        entry.update(fields)
        with open(self.record_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def remember_sni(self, ssl_object, server_name, context):
        self.sni[id(ssl_object)] = server_name

    async def serve_client(self, reader, writer):
        try:
            await writer.start_tls(self.context)
        except (ssl.SSLError, OSError) as error:
            self.record("refused", error=str(error))
            writer.close()
            return
        ssl_object = writer.get_extra_info("ssl_object")
        cert = writer.get_extra_info("peercert") or {}
        client_cn = ""
        for rdn in cert.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    client_cn = value
        self.record("connect", sni=self.sni.pop(id(ssl_object), None), client_cn=client_cn)
        self.writers.add(writer)
        pending = b""
        ticker = asyncio.ensure_future(self.tick(writer))
        try:
            while True:
                data = await reader.read(4096)
                if not data:
                    break
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    text = line.decode("utf-8", "replace")
                    self.record("line", line=text, client_cn=client_cn)
                    await self.answer(writer, text)
        except (ConnectionError, ssl.SSLError):
            pass
        finally:
            ticker.cancel()
            self.writers.discard(writer)
            self.record("closed")
            writer.close()

    def reply_body(self, verb, request):
        """The body answering a request, or None for no answer."""
        scenario = self.scenario
        if verb in scenario.get("ignore", []) or verb == "clear_marker":
            return None
        if verb == "new_session":
            if self.silent:
                return None
            if scenario.get("not_initialized", 0) > 0:
                scenario["not_initialized"] -= 1
                return {"status": "error", "error_code": "not_initialized"}
            body = dict(scenario.get("new_session", {"status": "success"}))
            if "shared_key" in scenario:
                body["shared_key"] = scenario["shared_key"]
            return body
        if verb == "publish" and request.get("silent_publish") is True:
            return None
        channel = request.get("channel", "")
        if verb == "subscribe" and channel in scenario.get("not_allowed", []):
            return {"status": "error", "error_code": "not_allowed"}
        replies = scenario.get("replies", {})
        if verb in replies:
            return replies[verb]
        if verb == "subscribe":
            data = scenario.get("channels", {}).get(channel, {})
            return {"status": "success", "channel": channel, "marker": "m1", "data": data}
        if verb == "get":
            certificates = scenario.get("certificates", {})
            key = request.get("key", "")
            data = {key: certificates[key]} if channel == "certificates::attributes" and key in certificates else {}
            return {"status": "success", "channel": channel, "data": data}
        if verb in ("renew_session", "end_session", "publish"):
            return {"status": "success"}
        return None

    async def answer(self, writer, text):
        words = text.split(" ", 2)
        if len(words) < 2:
            return
        request = {}
        brace = text.find("{")
        if brace >= 0:
            try:
                request = json.loads(text[brace:])
            except ValueError:
                request = {}
        body = self.reply_body(words[0], request if isinstance(request, dict) else {})
        if body is None:
            return
        if self.scenario.get("delay"):
            await asyncio.sleep(float(self.scenario["delay"]))
        session = self.scenario.get("session", "S1")
        reply = "status %s %s %s\n" % (words[1], session, json.dumps(body, separators=(",", ":"), sort_keys=True))
        data = reply.encode()
        if self.scenario.get("cut_replies", 0) > 0:
            self.scenario["cut_replies"] -= 1
            writer.write(data[: len(data) // 2])
            await writer.drain()
            self.record("cut", line=reply[: len(data) // 2])
            writer.close()
            return
        writer.write(data)
        await writer.drain()

    async def tick(self, writer):
        while not writer.is_closing():
            seconds = self.scenario.get("tick")
            if not seconds:
                await asyncio.sleep(0.1)
                continue
            await asyncio.sleep(float(seconds))
            line = 'status tick %s {"status":"success"}\n' % self.scenario.get("session", "S1")
            try:
                writer.write(line.encode())
                await writer.drain()
            except (ConnectionError, ssl.SSLError, RuntimeError):
                return

    async def control(self, reader, writer):
        while True:
            line = await reader.readline()
            if not line:
                break
            command, _, argument = line.decode().rstrip("\n").partition(" ")
            if command in ("send", "sendraw"):
                data = (argument + ("\n" if command == "send" else "")).encode()
                for client in list(self.writers):
                    client.write(data)
                    await client.drain()
            elif command == "sendbig":
                data = b'update 1 S1 {"x":"' + b"a" * int(argument) + b'"}\n'
                # One write: a reply written while this one drained would
                # land inside the line.
                for client in list(self.writers):
                    client.write(data)
                    try:
                        await client.drain()
                    except (ConnectionError, ssl.SSLError):
                        pass
            elif command == "set":
                key, _, value = argument.partition(" ")
                self.scenario[key] = json.loads(value)
            elif command in ("push", "hold"):
                channel, _, value = argument.partition(" ")
                data = json.loads(value)
                self.scenario.setdefault("channels", {}).setdefault(channel, {}).update(data)
                if command == "push":
                    self.pushes += 1
                    body = {"channel": channel, "data": data, "marker": "p%d" % self.pushes}
                    line = "update %d %s %s\n" % (
                        self.pushes, self.scenario.get("session", "S1"), json.dumps(body, separators=(",", ":")))
                    for client in list(self.writers):
                        client.write(line.encode())
                        await client.drain()
            elif command == "cert":
                pem, _, key = argument.partition(" ")
                self.context.load_cert_chain(pem, key)
            elif command == "close":
                for client in list(self.writers):
                    client.close()
            elif command == "silent":
                self.silent = argument == "on"
            writer.write(b"ok\n")
            await writer.drain()
        writer.close()


def write_port(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write("%d\n" % port)
    os.rename(temporary, path)


def without_comments(value):
    """The scenario without its "_comment" members, at every depth."""
    if isinstance(value, dict):
        return {key: without_comments(item) for key, item in value.items() if key != "_comment"}
    if isinstance(value, list):
        return [without_comments(item) for item in value]
    return value


def load_scenario(path, certificate_files):
    scenario = {}
    if path:
        with open(path, encoding="utf-8") as source:
            scenario = without_comments(json.load(source))
        if not isinstance(scenario, dict):
            sys.exit("%s: the scenario must be a JSON object" % path)
    for name in certificate_files:
        with open(name, "rb") as source:
            data = source.read()
        scenario.setdefault("certificates", {})[hashlib.sha1(data).hexdigest()] = data.decode("ascii")
    return scenario


async def serve_lines(args):
    scenario = load_scenario(args.scenario, args.certificate)
    server = LineServer(args.m2_record, scenario)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.m2_max_tls == "1.1":
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1_1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    else:
        context.minimum_version = ssl.TLSVersion.TLSv1_2
    if args.client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(args.client_ca)
    context.sni_callback = server.remember_sni

    server.context = context
    listener = await asyncio.start_server(server.serve_client, args.listen, args.m2_port)
    if args.m2_control:
        await asyncio.start_unix_server(server.control, path=args.m2_control)
    if args.m2_port_file:
        write_port(args.m2_port_file, listener.sockets[0].getsockname()[1])
    async with listener:
        await listener.serve_forever()


def serve_http(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        context.verify_mode = ssl.CERT_OPTIONAL
        context.load_verify_locations(args.client_ca)

    server = http.server.HTTPServer((args.listen, args.port), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.record_path = args.record
    server.entropy_body = args.entropy_body
    server.store = args.store
    server.stored = 0
    server.support_answer = args.support_answer
    # A client that refuses the certificate ends the handshake: not worth a trace.
    server.handle_error = lambda request, address: None
    write_port(args.port_file, server.server_address[1])
    return server


def main():
    parser = argparse.ArgumentParser(
        description="Stand-in for the management server, for tests and trials: its HTTPS endpoints "
        "(with --port-file) and its TLS line protocol (with --m2-port). The file's docstring "
        "describes what each serves and the scenario file's keys.")
    parser.add_argument("--cert", required=True, metavar="PEM",
                        help="the server's certificate, for both the HTTPS endpoints and the line protocol")
    parser.add_argument("--key", required=True, metavar="PEM", help="the key of --cert")
    parser.add_argument("--port", type=int, default=0,
                        help="TCP port of the HTTPS endpoints (default 0: the system picks a free one)")
    parser.add_argument("--port-file", metavar="FILE",
                        help="serve the HTTPS endpoints and write their port to FILE once they listen")
    parser.add_argument("--record", metavar="FILE",
                        help="each HTTPS request appended to FILE as one JSON object a line (needed with --port-file)")
    parser.add_argument("--client-ca", metavar="PEM",
                        help="the CA of the client certificates: required and checked on the line protocol, "
                        "checked when offered on HTTPS")
    parser.add_argument("--entropy-body", metavar="TEXT",
                        help="answer GET /api/v<n>/entropy/<length> with TEXT instead of "
                        '{"entropy": "<length random hex digits>"}')
    parser.add_argument("--listen", default="127.0.0.1", metavar="ADDRESS",
                        help="the address both services listen on (default 127.0.0.1)")
    parser.add_argument("--m2-port", type=int, metavar="PORT",
                        help="serve the management line protocol over TLS on PORT (0: a free one)")
    parser.add_argument("--m2-port-file", metavar="FILE",
                        help="write the line protocol's port to FILE once it listens")
    parser.add_argument("--m2-record", metavar="FILE",
                        help="each line-protocol event (connect, line, closed, refused) appended to FILE "
                        "as one JSON object a line (needed with --m2-port)")
    parser.add_argument("--m2-control", metavar="SOCKET",
                        help="a Unix stream socket taking one command a line (send, sendraw, sendbig, close, "
                        "silent, set, push, hold, cert) to change the scenario while it runs")
    parser.add_argument("--m2-max-tls", choices=["1.1"],
                        help="offer only TLS 1.1 on the line protocol, to see a client refuse it "
                        "(default: TLS 1.2 or later)")
    parser.add_argument("--scenario", metavar="JSON",
                        help="the scenario file: the session word and answers, the channel store and the "
                        'certificates that requests are answered from; "_comment" members are dropped')
    parser.add_argument("--certificate", action="append", default=[], metavar="PEM",
                        help="serve this certificate under the SHA-1 of its bytes, as `sha1sum` prints it "
                        "(repeatable)")
    parser.add_argument("--store", metavar="DIR",
                        help="store the part \"package\" of each support bundle, report or capture upload in DIR "
                        "as <kind>.<n>")
    parser.add_argument("--support-answer", choices=["200", "500", "none", "trickle"], default="200",
                        help="how uploads are answered: 200 (default), 500, none (no answer, the connection "
                        "held open), trickle (200 with its body sent two bytes a second)")
    args = parser.parse_args()
    if args.port_file is None and args.m2_port is None:
        parser.error("--port-file or --m2-port is needed")
    if args.port_file is not None and args.record is None:
        parser.error("--record goes with --port-file")
    if args.m2_port is not None and args.m2_record is None:
        parser.error("--m2-record goes with --m2-port")

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if args.port_file is not None:
        http_server = serve_http(args)
        if args.m2_port is None:
            http_server.serve_forever()
            return
        threading.Thread(target=http_server.serve_forever, daemon=True).start()
    asyncio.run(serve_lines(args))


if __name__ == "__main__":
    main()
