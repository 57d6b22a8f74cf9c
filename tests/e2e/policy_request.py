#!/usr/bin/env python3
"""Sends one policy request, as Postfix's smtpd does at RCPT TO, and prints the answer up to and
including the empty line that ends it.

usage: policy_request.py HOST PORT [NAME=VALUE]...
"""
import socket
import sys

host, port, attrs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
request = "request=smtpd_access_policy\nprotocol_state=RCPT\n" + "".join(a + "\n" for a in attrs) + "\n"
with socket.create_connection((host, port), timeout=10) as s:
    s.sendall(request.encode())
    data = b""
    while not data.endswith(b"\n\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
print(data.decode(errors="replace"), end="")
