#!/usr/bin/env python3
"""Stand-in for the management server's HTTPS API, for tests and demos.

Serves over TLS on 127.0.0.1:
  GET  /api/v<n>/entropy/<length>  -> {"entropy": "<length random hex digits>"}
  POST /api/v<n>/<anything>        -> multipart form uploads (the certificate
                                      request), answered {"status": "ok"}
Every request is appended to the record file as one flat JSON object per line:
  method, path, header.<lower-case name> for each header, client_cn (the
  client certificate's common name, "" without one), served (the entropy
  text sent), part.<i>.name / .filename / .content_type / .size / .sha256.

  mgmt-server-standin.py --cert server.pem --key server.key \
      --port-file port --record requests.jsonl [--client-ca ca.pem] \
      [--entropy-body TEXT]

With --port 0 (the default) the system picks a free port, written to the
port file once the server listens. SIGTERM stops it.
"""
import argparse
import email.parser
import email.policy
import hashlib
import http.server
import json
import os
import re
import secrets
import signal
import ssl
import sys

ENTROPY_PATH = re.compile(r"^/api/v[0-9]+/entropy/([0-9]+)$")
MAX_BODY = 1 << 20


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
        if length < 0 or length > MAX_BODY:
            self.record({})
            self.answer(413, '{"error": "too large"}')
            return
        body = self.rfile.read(length)
        extra = {}
        head = ("Content-Type: %s\r\n\r\n" % self.headers.get("Content-Type", "")).encode()
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
        if message.is_multipart():
            for index, part in enumerate(message.iter_parts()):
                payload = part.get_payload(decode=True) or b""
                prefix = "part.%d." % index
                extra[prefix + "name"] = part.get_param("name", header="content-disposition") or ""
                extra[prefix + "filename"] = part.get_filename() or ""
                extra[prefix + "content_type"] = part.get_content_type()
                extra[prefix + "size"] = str(len(payload))
                extra[prefix + "sha256"] = hashlib.sha256(payload).hexdigest()
        self.record(extra)
        self.answer(200, '{"status": "ok"}')


def main():
    parser = argparse.ArgumentParser(description="management server stand-in")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--client-ca")
    parser.add_argument("--entropy-body")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        context.verify_mode = ssl.CERT_OPTIONAL
        context.load_verify_locations(args.client_ca)

    server = http.server.HTTPServer(("127.0.0.1", args.port), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.record_path = args.record
    server.entropy_body = args.entropy_body
    # A client that refuses the certificate ends the handshake: not worth a trace.
    server.handle_error = lambda request, address: None

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    temporary = args.port_file + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write("%d\n" % server.server_address[1])
    os.rename(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
