#!/usr/bin/env python3
"""SIP middleboxes for the lab's router, each behind a DNAT rule that sends
the client's SIP traffic for one server port to a local port of this script.

  alg     forwards every datagram to the real server port, from the router's
          public address, after rewriting it as a SIP ALG does: the Via and
          Contact addresses become the public address and the port the
          router sends from, the SDP c= and o= addresses the public address,
          and Content-Length follows the body. Replies go back unchanged.
  answer  answers every request itself with a plausible "200 OK" that has
          the request's Via, From, To, Call-ID and CSeq but no echo record,
          as a SIP proxy or a SIP-aware firewall would. ACKs and
          responses get no answer.

Replies leave through the socket the request arrived on, so the router's
connection tracking undoes the DNAT and the client sees them come from the
server's address and port.

Usage:
  sip_middlebox.py alg --listen IP --public IP --server IP LOCAL:SERVERPORT...
  sip_middlebox.py answer --listen IP LOCAL...

Runs until killed; a datagram it cannot handle is reported on standard error
and dropped.
"""

import argparse
import re
import select
import socket
import sys

MAX_DATAGRAM = 65535


def log(message):
    print(message, file=sys.stderr, flush=True)


def split_message(data):
    """Header lines and body of a SIP message; None without a blank line."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    return data[:end].split(b"\r\n"), data[end + 4:]


def header_name(line):
    colon = line.find(b":")
    return line[:colon].strip().lower() if colon > 0 else b""


def rewrite(data, client_ip, public_ip, public_port):
    """The datagram as a SIP ALG would pass it on; unchanged when it is not a
    SIP message."""
    parts = split_message(data)
    if parts is None:
        return data
    lines, body = parts
    client = re.escape(client_ip.encode())
    public = public_ip.encode()
    # The address with its port, not followed by another digit or dot.
    with_port = re.compile(client + rb"(?::\d+)?(?![\d.])")
    bare = re.compile(client + rb"(?![\d.])")

    out = [lines[0]]
    for line in lines[1:]:
        name = header_name(line)
        if name in (b"via", b"v", b"contact", b"m"):
            line = with_port.sub(public + b":" + str(public_port).encode(), line)
        out.append(line)

    body_lines = body.split(b"\r\n")
    for i, line in enumerate(body_lines):
        if line.startswith((b"c=", b"o=")):
            body_lines[i] = bare.sub(public, line)
    body = b"\r\n".join(body_lines)

    for i, line in enumerate(out):
        if header_name(line) in (b"content-length", b"l"):
            out[i] = line[: line.find(b":") + 1] + b" " + str(len(body)).encode()
    return b"\r\n".join(out) + b"\r\n\r\n" + body


def answer(data):
    """A 200 OK to the request in `data` without an echo record, or None."""
    parts = split_message(data)
    if parts is None:
        return None
    lines, _ = parts
    start = lines[0]
    if start.startswith(b"SIP/2.0 ") or start.startswith(b"ACK ") or b" " not in start:
        return None
    copied = []
    for line in lines[1:]:
        name = header_name(line)
        if name in (b"via", b"v", b"from", b"f", b"call-id", b"i", b"cseq"):
            copied.append(line)
        elif name in (b"to", b"t"):
            copied.append(line if b";tag=" in line else line + b";tag=4f2a91c7")
    if not any(header_name(line) in (b"call-id", b"i") for line in copied):
        return None
    head = [b"SIP/2.0 200 OK"] + copied + [
        b"Server: Edge-Gateway/4.2",
        b"Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REGISTER",
        b"Content-Length: 0",
    ]
    return b"\r\n".join(head) + b"\r\n\r\n"


def bound_socket(ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, port))
    return s


def run_alg(listen_ip, public_ip, server_ip, mappings):
    listeners = {}  # socket -> server port it stands for
    for local, server_port in mappings:
        listeners[bound_socket(listen_ip, local)] = server_port
    # One upstream socket per client address, port and server port, as a NAT
    # keeps one mapping per flow.
    upstream = {}  # (client, server port) -> socket
    owners = {}  # upstream socket -> (listener, client)
    log("alg ready")
    while True:
        readable, _, _ = select.select(list(listeners) + list(owners), [], [])
        for s in readable:
            try:
                data, source = s.recvfrom(MAX_DATAGRAM)
            except OSError as e:  # an ICMP error of an earlier send
                log(f"receive: {e}")
                continue
            try:
                if s in listeners:
                    key = (source, listeners[s])
                    up = upstream.get(key)
                    if up is None:
                        up = bound_socket(public_ip, 0)
                        up.connect((server_ip, listeners[s]))
                        upstream[key] = up
                        owners[up] = (s, source)
                    up.send(rewrite(data, source[0], public_ip, up.getsockname()[1]))
                else:
                    listener, client = owners[s]
                    listener.sendto(data, client)
            except OSError as e:
                log(f"forward: {e}")


def run_answer(listen_ip, ports):
    listeners = [bound_socket(listen_ip, port) for port in ports]
    log("answer ready")
    while True:
        readable, _, _ = select.select(listeners, [], [])
        for s in readable:
            try:
                data, source = s.recvfrom(MAX_DATAGRAM)
                reply = answer(data)
                if reply is not None:
                    s.sendto(reply, source)
            except OSError as e:
                log(f"answer: {e}")


def port_pair(text):
    local, _, server = text.partition(":")
    return int(local), int(server)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    alg = sub.add_parser("alg")
    alg.add_argument("--listen", required=True)
    alg.add_argument("--public", required=True)
    alg.add_argument("--server", required=True)
    alg.add_argument("pairs", nargs="+", type=port_pair, metavar="LOCAL:SERVERPORT")
    ans = sub.add_parser("answer")
    ans.add_argument("--listen", required=True)
    ans.add_argument("ports", nargs="+", type=int, metavar="LOCAL")
    args = parser.parse_args()
    if args.mode == "alg":
        run_alg(args.listen, args.public, args.server, args.pairs)
    else:
        run_answer(args.listen, args.ports)


if __name__ == "__main__":
    main()
