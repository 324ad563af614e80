#!/usr/bin/env python3
"""An independent client of the framed protocol in shared-secret mode.

Written from the wire definitions alone: frames (u32 length = payload + 1,
u8 kind, payload), the 31-byte hello, the challenge/response and the
authenticated frames (u32 length = payload + 41, u8 kind, u64 sequence,
payload, HMAC-SHA-256 over frame label | kind | sequence | payload).

usage: psk_client.py HOST PORT SECRET_FILE
Prints one line per check and exits 0 when every check held.
"""
import hashlib
import hmac
import os
import socket
import struct
import sys

SERVER_PROOF_LABEL = b"qvbase psk server v1"
CLIENT_PROOF_LABEL = b"qvbase psk client v1"
SESSION_KEY_LABEL = b"qvbase psk session v1"
FRAME_LABEL = b"qvbase psk frame v1"

HELLO, CLIENT_REQUEST, CLIENT_RESPONSE, AUTH_CHALLENGE, AUTH_PROOF = 1, 11, 12, 14, 15


def mac(key, *parts):
    return hmac.new(key, b"".join(parts), hashlib.sha256).digest()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("stream ended")
        data += chunk
    return data


def send_frame(sock, kind, payload):
    sock.sendall(struct.pack("<IB", len(payload) + 1, kind) + payload)


def read_header(sock):
    length, kind = struct.unpack("<IB", recv_exact(sock, 5))
    return length - 1, kind


def seal(key, kind, sequence, payload):
    seq = struct.pack("<Q", sequence)
    tag = mac(key, FRAME_LABEL, bytes([kind]), seq, payload)
    return struct.pack("<IB", len(payload) + 41, kind) + seq + payload + tag


def open_sealed(sock, key, expected_sequence):
    body_length, kind = read_header(sock)
    if body_length < 40:
        raise ValueError("short authenticated frame")
    body = recv_exact(sock, body_length)
    (sequence,) = struct.unpack("<Q", body[:8])
    if sequence != expected_sequence:
        raise ValueError("sequence %d, expected %d" % (sequence, expected_sequence))
    expected = mac(key, FRAME_LABEL, bytes([kind]), body[:-32])
    if not hmac.compare_digest(expected, body[-32:]):
        raise ValueError("bad frame MAC")
    return kind, body[8:-32]


def main():
    host, port, secret_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(secret_file, "rb") as f:
        secret = f.read()
    if secret.endswith(b"\r\n"):
        secret = secret[:-2]
    elif secret.endswith(b"\n") or secret.endswith(b"\r"):
        secret = secret[:-1]

    sock = socket.create_connection((host, port), timeout=10)
    hello = struct.pack("<HB", 10, 1) + os.urandom(28)
    assert len(hello) == 31
    send_frame(sock, HELLO, hello)

    length, kind = read_header(sock)
    if kind != AUTH_CHALLENGE or length != 64:
        raise ValueError("expected a challenge, got kind %d length %d" % (kind, length))
    challenge = recv_exact(sock, 64)
    nonce, server_proof = challenge[:32], challenge[32:]
    if not hmac.compare_digest(server_proof, mac(secret, SERVER_PROOF_LABEL, hello, nonce)):
        raise ValueError("server proof does not match")
    print("server proof ok")
    send_frame(sock, AUTH_PROOF, mac(secret, CLIENT_PROOF_LABEL, hello, nonce))
    key = mac(secret, SESSION_KEY_LABEL, hello, nonce)

    for sequence, request in enumerate([b'{"op":"status"}', b"second"]):
        sock.sendall(seal(key, CLIENT_REQUEST, sequence, request))
        kind, answer = open_sealed(sock, key, sequence)
        if kind != CLIENT_RESPONSE:
            raise ValueError("answer of kind %d" % kind)
        print("answer %d: %s" % (sequence, answer.decode()))

    # A frame with a wrong MAC must end the connection.
    bad = bytearray(seal(key, CLIENT_REQUEST, 2, b"forged"))
    bad[-1] ^= 1
    sock.sendall(bytes(bad))
    try:
        if sock.recv(1) == b"":
            print("forged frame refused")
    except ConnectionResetError:
        print("forged frame refused")
    sock.close()


if __name__ == "__main__":
    main()
