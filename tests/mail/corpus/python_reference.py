#!/usr/bin/python3
"""Reads every message of the given corpus folders with Python's email package
(policy compat32) and writes what a reader takes from it: the sender's display
name and address, the subject and the text/plain body.

Usage: python_reference.py OUTPUT NAME=FOLDER [NAME=FOLDER ...]

Each message is prepared as the tests prepare it: a leading mbox "From " line
is removed and every line feed not preceded by a carriage return becomes CR LF.

OUTPUT is a sequence of records, one per message, in the order of the sorted
relative paths:
    M <NAME>/<relative path>\n
    then four fields F (name), A (address), S (subject), B (text/plain body),
    each written as  <letter> <byte count>\n<bytes>\n
Header texts are unfolded, encoded words decoded to their bytes (charsets are
not converted) and 8-bit bytes kept as they are.
"""
import email
import email.base64mime
import email.header
import email.quoprimime
import email.policy
import email.utils
import os
import re
import sys

FOLD = re.compile(rb'\r?\n(?=[ \t])')


def prepare(data):
    if data.startswith(b'From '):
        cut = data.find(b'\n')
        data = b'' if cut < 0 else data[cut + 1:]
    return re.sub(rb'(?<!\r)\n', b'\r\n', data)


def raw_header(msg, label):
    for name, value in msg.raw_items():
        if name.lower() == label.lower():
            if isinstance(value, email.header.Header):
                value = str(value)
            raw = value.encode('ascii', 'surrogateescape')
            return FOLD.sub(b'', raw).strip()
    return None


def decode_words(raw):
    """Encoded words (RFC 2047) decoded to their bytes, with Python's own
    pattern and codecs; white space between two adjacent encoded words is
    dropped (RFC 2047 section 6.2), all other text kept byte for byte."""
    text = raw.decode('latin-1')
    pieces = email.header.ecre.split(text)
    # pieces: text, then (charset, encoding, data, text) for every encoded word
    out = [pieces[0].encode('latin-1')]
    for i in range(1, len(pieces), 4):
        _charset, encoding, data, after = pieces[i:i + 4]
        try:
            if encoding.lower() == 'q':
                word = email.quoprimime.header_decode(data).encode('latin-1', 'replace')
            else:
                padded = data + '=' * (-len(data) % 4)
                word = email.base64mime.decode(padded)
        except Exception:  # a malformed word stays as it is
            word = ('=?%s?%s?%s?=' % (_charset, encoding, data)).encode('latin-1')
        if i > 1 and not out[-1].strip(b' \t'):
            out.pop()  # only white space since the previous encoded word
        out.append(word)
        out.append(after.encode('latin-1'))
    return b''.join(out).strip()


def sender(msg):
    raw = raw_header(msg, 'From')
    if raw is None:
        return b'', b''
    name, address = email.utils.getaddresses([raw.decode('latin-1')])[0]
    name = decode_words(name.encode('latin-1', 'replace'))
    return name, address.encode('latin-1', 'replace')


def subject(msg):
    raw = raw_header(msg, 'Subject')
    return b'' if raw is None else decode_words(raw)


def leaves(part):
    """Leaf parts in tree order; attached messages are not entered."""
    if part.get_content_maintype() == 'message':
        yield part
    elif part.is_multipart():
        for sub in part.get_payload():
            yield from leaves(sub)
    else:
        yield part


def text_body(msg):
    for part in leaves(msg):
        if part.get_content_type() != 'text/plain':
            continue
        disposition = (part.get('Content-Disposition') or '').split(';')[0].strip().lower()
        if disposition == 'attachment':
            continue
        payload = part.get_payload(decode=True)
        if payload:
            return payload
    return b''


def field(out, letter, value):
    out.write(b'%s %d\n' % (letter, len(value)))
    out.write(value)
    out.write(b'\n')


def main(argv):
    output = argv[1]
    with open(output + '.tmp', 'wb') as out:
        for named_folder in argv[2:]:
            name, folder = named_folder.split('=', 1)
            paths = []
            for top, _dirs, files in os.walk(folder):
                for f in files:
                    if f.endswith('.txt'):
                        paths.append(os.path.relpath(os.path.join(top, f), folder))
            for rel in sorted(paths):
                with open(os.path.join(folder, rel), 'rb') as f:
                    msg = email.message_from_bytes(prepare(f.read()), policy=email.policy.compat32)
                out.write(b'M %s/%s\n' % (name.encode(), rel.encode()))
                from_name, from_address = sender(msg)
                field(out, b'F', from_name)
                field(out, b'A', from_address)
                field(out, b'S', subject(msg))
                field(out, b'B', text_body(msg))
    os.replace(output + '.tmp', output)


if __name__ == '__main__':
    main(sys.argv)
