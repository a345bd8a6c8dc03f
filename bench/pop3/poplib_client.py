#!/usr/bin/python3
"""The POP3 benchmark's Python peer: log in, list, retrieve every message and
read its sender and subject, with the standard library only (poplib, email).

Usage: poplib_client.py ADDRESS PORT USER plain|tls [CA_FILE]
The password comes from the environment variable POP3_PASSWORD.
Prints "<messages> <octets>" on success.
"""
import email
import email.errors
import email.header
import os
import poplib
import ssl
import sys


def decoded(value):
    if value is None:
        return ""
    return str(email.header.make_header(email.header.decode_header(value)))


def main():
    # poplib refuses lines above 2048 bytes; some of the spam has longer ones.
    poplib._MAXLINE = 1 << 24
    address, port, user, security = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if security == "tls":
        context = ssl.create_default_context(cafile=sys.argv[5])
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        # The certificate names localhost and 127.0.0.1.
        session = poplib.POP3_SSL(address, port, context=context)
    else:
        session = poplib.POP3(address, port)
    session.user(user)
    session.pass_(os.environ["POP3_PASSWORD"])
    _, listing, _ = session.list()
    messages = octets = 0
    for line in listing:
        number = int(line.split()[0])
        _, lines, size = session.retr(number)
        message = email.message_from_bytes(b"\r\n".join(lines))
        try:
            decoded(message.get("From"))
            decoded(message.get("Subject"))
        except (LookupError, UnicodeError, email.errors.HeaderParseError):
            pass  # spam with broken encoded words: the header was read all the same
        messages += 1
        octets += size
    session.quit()
    print(messages, octets)


if __name__ == "__main__":
    main()
