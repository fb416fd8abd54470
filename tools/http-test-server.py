#!/usr/bin/python3
"""A small HTTPS server for the tests of the features' HTTP client.

  http-test-server.py --cert server.pem --key server.key --port-file port \
      [--client-ca ca.pem]

Listens on 127.0.0.1 and a free port, written to the port file once it
listens; SIGTERM stops it. Paths (any method unless named):
  /big       a body of 20000 bytes ("0123456789" repeated)
  /continue  "100 Continue" first, then "200" with the body "done"
  /silent    accepts the request and never answers
  /echo      {"method", "body_size", "parts": [{"name", "filename",
             "content_type", "data"}]}: what arrived, multipart parts decoded
  /upload    POST: 200 and {"client_cn": <the client certificate's common
             name>} when the client sent a certificate (checked against
             --client-ca), 403 without one
"""
import argparse
import email.parser
import email.policy
import http.server
import json
import os
import signal
import ssl
import sys

BIG_BODY = b"0123456789" * 2000


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, data, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def client_cn(self):
        cert = self.connection.getpeercert()
        for rdn in (cert or {}).get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    return value
        return None

    def handle_any(self):
        body = self.read_body()
        if self.path == "/big":
            self.answer(200, BIG_BODY, "text/plain")
        elif self.path == "/continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.wfile.flush()
            self.answer(200, b"done", "text/plain")
        elif self.path == "/silent":
            # Holds the connection until the client goes away.
            while self.connection.recv(1):
                pass
            self.close_connection = True
        elif self.path == "/echo":
            parts = []
            head = ("Content-Type: %s\r\n\r\n" % self.headers.get("Content-Type", "")).encode()
            message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
            if message.is_multipart():
                for part in message.iter_parts():
                    payload = part.get_payload(decode=True) or b""
                    parts.append({"name": part.get_param("name", header="content-disposition") or "",
                                  "filename": part.get_filename() or "",
                                  "content_type": part.get_content_type(),
                                  "data": payload.decode("utf-8", "replace")})
            self.answer(200, json.dumps({"method": self.command, "body_size": len(body),
                                         "parts": parts}).encode())
        elif self.path == "/upload" and self.command == "POST":
            cn = self.client_cn()
            if cn is None:
                self.answer(403, b'{"error": "no client certificate"}')
            else:
                self.answer(200, json.dumps({"client_cn": cn}).encode())
        else:
            self.answer(404, b'{"error": "not found"}')

    do_GET = handle_any
    do_POST = handle_any
    do_HEAD = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--client-ca")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        context.verify_mode = ssl.CERT_OPTIONAL
        context.load_verify_locations(args.client_ca)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    temp = args.port_file + ".tmp"
    with open(temp, "w", encoding="utf-8") as out:
        out.write("%d\n" % server.server_address[1])
    os.rename(temp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
