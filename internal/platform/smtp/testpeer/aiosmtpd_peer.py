"""A real SMTP server for interoperability tests: aiosmtpd on 127.0.0.1, an ephemeral port,
STARTTLS required, AUTH PLAIN required (over TLS only) for one user.

Usage: aiosmtpd_peer.py CERT KEY USER PASSWORD
Prints "PORT n" once listening, then for every accepted message the lines
MAIL_FROM, OPTION (one per MAIL parameter), RCPT (one per recipient), TLS 0|1, USER,
CONTENT (base64 of the message as received, transparency removed) and END.
"""

import asyncio
import base64
import logging
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

CERT, KEY, USER, PASSWORD = sys.argv[1:5]

warnings.simplefilter("ignore", DeprecationWarning)
logging.getLogger("mail.log").setLevel(logging.ERROR)


class Recorder:
    async def handle_DATA(self, server, session, envelope):
        lines = [f"MAIL_FROM {envelope.mail_from}"]
        lines += [f"OPTION {option}" for option in envelope.mail_options]
        lines += [f"RCPT {rcpt}" for rcpt in envelope.rcpt_tos]
        lines.append(f"TLS {0 if session.ssl is None else 1}")
        login = session.auth_data.login.decode() if session.auth_data else ""
        lines.append(f"USER {login}")
        lines.append("CONTENT " + base64.b64encode(envelope.original_content).decode())
        lines.append("END")
        print("\n".join(lines), flush=True)
        return "250 2.0.0 accepted"


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = (
        mechanism == "PLAIN"
        and isinstance(auth_data, LoginPassword)
        and auth_data.login == USER.encode()
        and auth_data.password == PASSWORD.encode()
    )
    # handled=False: aiosmtpd itself answers a refusal with 535.
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


async def main():
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(CERT, KEY)
    loop = asyncio.get_running_loop()

    def session():
        return SMTP(
            Recorder(),
            hostname="localhost",
            tls_context=context,
            require_starttls=True,
            auth_required=True,
            auth_require_tls=True,
            authenticator=authenticate,
            enable_SMTPUTF8=True,
            loop=loop,
        )

    server = await loop.create_server(session, "127.0.0.1", 0)
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
    await server.serve_forever()


asyncio.run(main())
