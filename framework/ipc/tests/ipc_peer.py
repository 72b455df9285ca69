#!/usr/bin/env python3
"""An independent peer for the message IPC tests, written from the wire
format alone: 4-byte big-endian frame length, a binary plist envelope
{"__d_": packet, "__s_": tag, "__i_": request id}, and the tag
FNV-1a64(packet) XOR FNV-1a64(service name), least significant byte first.

  ipc_peer.py serve <socket path> <service name> <good|badtag|baddata|notag>
      Accepts one client, checks the tag of its request, answers (tampered as
      asked) and prints "tag ok" or "tag bad".
  ipc_peer.py send <socket path> <service name>
      Sends a request with a bad tag, one with bad data, then a good one, and
      prints "ok" when only the good one is answered, with a correct tag.
  ipc_peer.py activate <socket path> <program> <arguments>...
      Listens on the socket as systemd's socket activation does and runs the
      program in its place with the socket as descriptor 3 (LISTEN_FDS=1).
  ipc_peer.py tag <service name> <hex data>...
      Prints the tag of each data as hex, one a line.
"""
import os
import plistlib
import socket
import struct
import sys

OFFSET = 0xCBF29CE484222325
PRIME = 0x100000001B3


def fnv1a64(data):
    h = OFFSET
    for b in data:
        h ^= b
        h = (h * PRIME) & 0xFFFFFFFFFFFFFFFF
    return h


def tag(data, name):
    return struct.pack("<Q", fnv1a64(data) ^ fnv1a64(name.encode("utf-8")))


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def read_frame(sock):
    (n,) = struct.unpack(">I", read_exact(sock, 4))
    return read_exact(sock, n)


def write_frame(sock, body):
    sock.sendall(struct.pack(">I", len(body)) + body)


def envelope(packet, name, request_id, mode="good"):
    t = tag(packet, name)
    if mode == "badtag":
        t = bytes([t[0] ^ 0x01]) + t[1:]
    if mode == "baddata":
        packet = packet[:-1] + bytes([packet[-1] ^ 0x01])
    env = {"__d_": packet, "__i_": request_id}
    if mode != "notag":
        env["__s_"] = t
    return plistlib.dumps(env, fmt=plistlib.FMT_BINARY)


def serve(path, name, mode):
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    os.chmod(path, 0o666)
    srv.listen(1)
    print("ready", flush=True)
    conn, _ = srv.accept()
    env = plistlib.loads(read_frame(conn))
    packet = env["__d_"]
    ok = env.get("__s_") == tag(packet, name)
    print("tag ok" if ok else "tag bad", flush=True)
    request = plistlib.loads(packet)
    reply = plistlib.dumps(
        {"_tY": "pyreply", "_rtY": request.get("_tY", ""), "n": request.get("n", 0)},
        fmt=plistlib.FMT_BINARY,
    )
    write_frame(conn, envelope(reply, name, env.get("__i_", 0), mode))
    # Keep the connection until the client has read the reply.
    conn.settimeout(5)
    try:
        conn.recv(1)
    except OSError:
        pass
    conn.close()
    srv.close()
    os.unlink(path)


def send(path, name):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    for request_id, mode in ((1, "badtag"), (2, "baddata"), (3, "good")):
        packet = plistlib.dumps({"_tY": "echo", "n": request_id}, fmt=plistlib.FMT_BINARY)
        write_frame(sock, envelope(packet, name, request_id, mode))
    sock.settimeout(5)
    env = plistlib.loads(read_frame(sock))
    reply = plistlib.loads(env["__d_"])
    good = (
        env.get("__i_") == 3
        and env.get("__s_") == tag(env["__d_"], name)
        and reply.get("n") == 3
        and reply.get("_rtY") == "echo"
    )
    # Nothing else may follow: the tampered requests get no answer.
    sock.settimeout(0.5)
    try:
        extra = sock.recv(1)
        good = good and not extra
    except socket.timeout:
        pass
    print("ok" if good else "bad %r %r" % (env, reply), flush=True)


def activate(path, argv):
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(8)
    os.dup2(srv.fileno(), 3)
    os.set_inheritable(3, True)
    os.environ["LISTEN_FDS"] = "1"
    os.environ["LISTEN_PID"] = str(os.getpid())
    os.execv(argv[0], argv)


def main():
    if sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "send":
        send(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "activate":
        activate(sys.argv[2], sys.argv[3:])
    elif sys.argv[1] == "tag":
        for data in sys.argv[3:]:
            print(tag(bytes.fromhex(data), sys.argv[2]).hex())


if __name__ == "__main__":
    main()
