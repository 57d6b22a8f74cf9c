#!/usr/bin/env python3
"""Stand-ins for the agent's outside services, for the unit test in a booted sandbox: the
reputation service over HTTPS on 127.0.0.1:443 and a DNS server on 127.0.0.1:53.

  unit_standins.py --cert PEM --key PEM --reports FILE [--malicious HEX]... [--dns NAME=ADDR]...

The reputation stand-in calls the lookup keys given with --malicious phishing and answers 404
(unknown) to every other lookup; each bulk report's X-API-Key and body go to FILE, one line each.
The DNS stand-in answers A questions for the names given with --dns, NOERROR without an answer
to other questions for them, and NXDOMAIN to everything else. Prints "standins: ready" once
both serve; runs until killed.
"""
import argparse
import http.server
import socket
import ssl
import struct
import sys
import threading

MALICIOUS = b'{"data":{"category":"phishing","effective_decision":{"listed":true,"verdict":"phishing"}}}'


def dns_answer(query, records):
    qid, flags = struct.unpack(">HH", query[:4])
    pos, labels = 12, []
    while query[pos]:
        n = query[pos]
        labels.append(query[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    qtype = struct.unpack(">H", query[pos + 1:pos + 3])[0]
    question = query[12:pos + 5]
    addr = records.get(".".join(labels).lower())
    answer = b""
    if addr and qtype == 1:
        answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(addr)
    rcode = 0 if addr else 3
    # QR, AA, RD as asked, RA.
    head = struct.pack(">HHHHHH", qid, 0x8400 | (flags & 0x0100) | 0x0080 | rcode, 1, 1 if answer else 0, 0, 0)
    return head + question + answer


def serve_dns(sock, records):
    while True:
        query, peer = sock.recvfrom(512)
        try:
            sock.sendto(dns_answer(query, records), peer)
        except (IndexError, struct.error):
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--reports", required=True)
    ap.add_argument("--malicious", action="append", default=[])
    ap.add_argument("--dns", action="append", default=[])
    args = ap.parse_args()
    records = dict(entry.lower().split("=", 1) for entry in args.dns)
    malicious = set(args.malicious)
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def reply(self, status, body=b""):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            key = self.path.rsplit("/", 1)[-1]
            lookup = self.path.startswith(("/api/v1/lookup/", "/api/v1/public/lookup/"))
            self.reply(200, MALICIOUS) if lookup and key in malicious else self.reply(404)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path != "/api/v1/reports/bulk":
                return self.reply(404)
            with lock, open(args.reports, "a") as out:
                out.write("X-API-Key: %s\n%s\n" % (self.headers.get("X-API-Key", ""), body.decode("utf-8", "replace")))
            self.reply(202, b"{}")

        def log_message(self, fmt, *a):
            print("standins: https " + fmt % a, flush=True)

    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind(("127.0.0.1", 53))
    threading.Thread(target=serve_dns, args=(dns, records), daemon=True).start()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("standins: ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
