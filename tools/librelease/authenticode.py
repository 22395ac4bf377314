"""Authenticode bytes: the certificate table of a signed image (WIN_CERTIFICATE entries, each a
header, length including the header, revision and type, then its bytes, padded to 8 bytes), DER
lengths and the forms a published signature comes in. Pure functions of bytes."""

import base64
import re
import struct

from .refusal import Refusal

WIN_CERTIFICATE_HEADER = struct.Struct("<IHH")
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
SECURITY_DIRECTORY = 4
PE32_PLUS = 0x20B


def der_length(data):
    """The length of the DER SEQUENCE at the start of data, header included; None if it is not one
    or runs past the end."""
    if len(data) < 2 or data[0] != 0x30:
        return None
    if data[1] < 0x80:
        length = 2 + data[1]
    else:
        size = data[1] & 0x7F
        if not 1 <= size <= 4 or len(data) < 2 + size:
            return None
        length = 2 + size + int.from_bytes(data[2:2 + size], "big")
    return length if length <= len(data) else None


def security_directory(image):
    """(offset, size) of a PE image's certificate table, (0, 0) when it has none, None when the
    bytes are not a PE image that far."""
    try:
        header = struct.unpack_from("<I", image, 0x3C)[0]
        if image[header:header + 4] != b"PE\0\0":
            return None
        magic = struct.unpack_from("<H", image, header + 24)[0]
        directories = header + 24 + (112 if magic == PE32_PLUS else 96)
        return struct.unpack_from("<II", image, directories + 8 * SECURITY_DIRECTORY)
    except struct.error:
        return None


def is_signed(image):
    found = security_directory(image)
    return bool(found and found[1])


def certificate_table_signature(image):
    """The PKCS#7 DER of a signed image's first certificate table entry (padding dropped)."""
    found = security_directory(image)
    if not found or not found[1] or found[0] + found[1] > len(image):
        raise Refusal("the signed executable has no certificate table")
    offset, size = found
    return win_certificate_signature(image[offset:offset + size])


def win_certificate_signature(entry):
    if len(entry) < WIN_CERTIFICATE_HEADER.size:
        raise Refusal("the certificate table is shorter than its header")
    length, revision, kind = WIN_CERTIFICATE_HEADER.unpack_from(entry)
    if (revision, kind) != (WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA) or length > len(entry):
        raise Refusal(f"the certificate table holds no Authenticode signature (revision {revision:#x}, type {kind:#x})")
    content = entry[WIN_CERTIFICATE_HEADER.size:length]
    der = der_length(content)
    if der is None:
        raise Refusal("the certificate table's signature is not DER")
    return content[:der]


def published_signature_der(data):
    """A published signature as DER PKCS#7, from DER (what release.py writes), PEM (extract-signature
    -pem) or a raw certificate table entry (what osslsigncode 2.5's extract-signature writes)."""
    text = data.lstrip()
    if text.startswith(b"-----BEGIN"):
        body = re.search(rb"-----BEGIN [A-Z0-9 ]+-----(.*?)-----END", text, re.DOTALL)
        try:
            data = base64.b64decode(body.group(1), validate=False) if body else b""
        except ValueError:
            data = b""
    if len(data) > WIN_CERTIFICATE_HEADER.size:
        length, revision, kind = WIN_CERTIFICATE_HEADER.unpack_from(data)
        if (revision, kind) == (WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA) and length <= len(data):
            return win_certificate_signature(data)
    length = der_length(data)
    if length is None:
        raise Refusal("it is not a signature (DER or PEM PKCS#7)")
    return data[:length]


def pem(der):
    body = base64.b64encode(der).decode()
    lines = [body[index:index + 64] for index in range(0, len(body), 64)]
    return ("-----BEGIN PKCS7-----\n" + "\n".join(lines) + "\n-----END PKCS7-----\n").encode()
