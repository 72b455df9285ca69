#!/usr/bin/env python3
"""An SMTP sink for the notification tests.

Listens on 127.0.0.1 or the address given (a free port), prints "PORT <n>" once it does, keeps
every message it accepts in the folder given: <n>.eml (the bytes received)
and <n>.json (envelope, login, and the message as Python's e-mail parser
reads it). Ends when its standard input closes.
"""
import argparse
import asyncio
import email
import email.policy
import json
import os
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult

parser = argparse.ArgumentParser()
parser.add_argument("folder")
parser.add_argument("--login", help="user:password the sink accepts; a login is then required")
parser.add_argument("--starttls", nargs=2, metavar=("CERT", "KEY"),
                    help="offer and require STARTTLS with this certificate")
parser.add_argument("--smtps", nargs=2, metavar=("CERT", "KEY"),
                    help="TLS from the first byte with this certificate")
parser.add_argument("--host", default="127.0.0.1", help="the address to listen on")
parser.add_argument("--refuse", action="store_true", help="refuse every recipient")
args = parser.parse_args()


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if args.refuse:
            return "550 5.7.1 recipient refused by the test sink"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        raw = envelope.original_content or envelope.content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        body = message.get_body(preferencelist=("plain",))
        record = {
            "from": envelope.mail_from,
            "rcpt": envelope.rcpt_tos,
            "login": getattr(session, "kr_login", None),
            "subject": str(message["Subject"]),
            "rawHeaderLines": [line for line in raw.split(b"\r\n\r\n")[0].decode("ascii", "replace").split("\r\n")],
            "to": str(message["To"]),
            "date": str(message["Date"]),
            "messageId": str(message["Message-ID"]),
            "headers": [name for name in message.keys()],
            "body": body.get_content().replace("\r\n", "\n") if body is not None else None,
            "defects": [type(d).__name__ for d in message.defects],
        }
        base = os.path.join(args.folder, "%03d" % self.count)
        with open(base + ".eml", "wb") as out:
            out.write(raw)
        with open(base + ".json.tmp", "w", encoding="utf-8") as out:
            json.dump(record, out)
        os.rename(base + ".json.tmp", base + ".json")
        return "250 OK kept"


def authenticator(server, session, envelope, mechanism, auth_data):
    user, _, password = args.login.partition(":")
    login = auth_data.login.decode("utf-8", "replace")
    ok = login == user and auth_data.password.decode("utf-8", "replace") == password
    if ok:
        session.kr_login = login
    return AuthResult(success=ok)


def make_server():
    options = {}
    if args.login:
        options.update(authenticator=authenticator, auth_required=True, auth_require_tls=False)
    if args.starttls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(*args.starttls)
        options.update(tls_context=context, require_starttls=True)
    return SMTP(handler, hostname="sink.test", **options)


handler = Handler()


async def main():
    loop = asyncio.get_running_loop()
    tls = None
    if args.smtps:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(*args.smtps)
    server = await loop.create_server(make_server, args.host, 0, ssl=tls)
    done = asyncio.Event()

    def wait_for_stdin():
        sys.stdin.buffer.read()
        loop.call_soon_threadsafe(done.set)

    threading.Thread(target=wait_for_stdin, daemon=True).start()
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await done.wait()
    server.close()


asyncio.run(main())
