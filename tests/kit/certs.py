"""Signing certificates for the tests: PFX files made on the spot, never committed.

Every certificate is issued by one test CA made once per test process.

    path = make_pfx(tmp_path, userid="A123456789", password="pw")
    Sign().sign("A123456789", "text", str(path), "pw")          # passes
    make_pfx(tmp_path, userid="B987654321")                      # another user
    make_pfx(tmp_path, ou="OTHER")                               # another unit
    make_pfx(tmp_path, not_after=days(-1))                       # expired
    make_pfx(tmp_path, not_before=days(1))                       # not yet valid
    not_a_certificate(tmp_path), missing_file(tmp_path)          # broken files
    verify_signature(signature) == "text".encode()               # checked by openssl

A wrong password is the good file opened with another password.
"""

import base64
import datetime
import functools
import itertools
import os
import pathlib
import subprocess
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import NameOID

UNIT = "QMXHUB"
ORGANIZATION = "Kestrel Test"

_NAMES = {
    "CN": NameOID.COMMON_NAME,
    "OU": NameOID.ORGANIZATIONAL_UNIT_NAME,
    "O": NameOID.ORGANIZATION_NAME,
    "C": NameOID.COUNTRY_NAME,
    "L": NameOID.LOCALITY_NAME,
    "ST": NameOID.STATE_OR_PROVINCE_NAME,
}
_serial = itertools.count(1000)


def days(n):
    """The moment `n` days from now (negative: in the past), in UTC."""
    return datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=n)


def common_name(userid):
    """The common name that the broker gives the certificate of `userid`."""
    return f"TW{userid}1"


def subject_for(userid="A123456789", ou=UNIT):
    """The subject of a user's certificate as (name, value) pairs, most specific first."""
    return [("CN", common_name(userid)), ("OU", ou), ("O", ORGANIZATION), ("C", "TW")]


@functools.lru_cache(maxsize=None)
def _key(kind):
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if kind == "ec":
        return ec.generate_private_key(ec.SECP256R1())
    if kind == "ed25519":
        return ed25519.Ed25519PrivateKey.generate()
    raise ValueError(kind)


def _name(pairs):
    # x509.Name lists the least specific component first.
    return x509.Name([x509.NameAttribute(_NAMES[k], v) for k, v in reversed(list(pairs))])


@functools.lru_cache(maxsize=None)
def _ca():
    key = _key("ec")
    name = _name([("CN", "Kestrel Test CA"), ("O", ORGANIZATION), ("C", "TW")])
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(1)
        .not_valid_before(days(-3650))
        .not_valid_after(days(3650))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def ca_pem(directory):
    """Writes the test CA's certificate as PEM into `directory`; returns its path."""
    path = pathlib.Path(directory) / "test-ca.pem"
    path.write_bytes(_ca()[1].public_bytes(serialization.Encoding.PEM))
    return path


def _usage(signing):
    return x509.KeyUsage(
        digital_signature=signing,
        content_commitment=signing,
        key_encipherment=signing,
        data_encipherment=False,
        key_agreement=False,
        key_cert_sign=not signing,
        crl_sign=False,
        encipher_only=False,
        decipher_only=False,
    )


def make_pfx(
    directory,
    userid="A123456789",
    password="pw",
    *,
    ou=UNIT,
    subject=None,
    not_before=None,
    not_after=None,
    key="rsa",
    signing=True,
    legacy=False,
    name=None,
):
    """Writes a PFX file (certificate, key and the test CA) into `directory`; returns its path.

    userid      the certificate belongs to this sign id: common name "TW<userid>1"
    password    the file's password ("" writes it unencrypted)
    ou          the organisational unit; the broker's is "QMXHUB"
    subject     instead of userid/ou: (name, value) pairs, most specific first,
                names among CN, OU, O, C, L, ST
    not_before, not_after
                the validity period (datetime, UTC); default one year back and forth
    key         "rsa", "ec" or "ed25519" (which PKCS#7 cannot sign with)
    signing     False: the key usage allows certificate signing only
    legacy      True: encrypted with 40-bit RC2 and 3DES as older tools do
                (written by `openssl pkcs12 -export -legacy`)
    name        the file name; default a fresh "cert-<n>.pfx"
    """
    ca_key, ca_cert = _ca()
    private = _key(key)
    serial = next(_serial)
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(subject if subject is not None else subject_for(userid, ou)))
        .issuer_name(ca_cert.subject)
        .public_key(private.public_key())
        .serial_number(serial)
        .not_valid_before(not_before or days(-365))
        .not_valid_after(not_after or days(365))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(_usage(signing), critical=True)
        .sign(ca_key, hashes.SHA256())
    )
    path = pathlib.Path(directory) / (name or f"cert-{serial}.pfx")
    if legacy:
        _openssl_legacy_pfx(path, private, cert, ca_cert, password)
        return path
    encryption = (
        serialization.BestAvailableEncryption(password.encode("utf-8"))
        if password
        else serialization.NoEncryption()
    )
    path.write_bytes(pkcs12.serialize_key_and_certificates(b"kestrel", private, cert, [ca_cert], encryption))
    return path


def _openssl_legacy_pfx(path, private, cert, ca_cert, password, timeout=30):
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for what, data in [
            ("key", private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption())),
            ("cert", cert.public_bytes(serialization.Encoding.PEM)),
            ("ca", ca_cert.public_bytes(serialization.Encoding.PEM)),
        ]:
            files[what] = os.path.join(tmp, what + ".pem")
            with open(files[what], "wb") as f:
                f.write(data)
        subprocess.run(
            ["openssl", "pkcs12", "-export", "-legacy", "-inkey", files["key"], "-in", files["cert"],
             "-certfile", files["ca"], "-passout", "env:KESTREL_PFX_PASSWORD", "-out", str(path)],
            env=dict(os.environ, KESTREL_PFX_PASSWORD=password),
            capture_output=True,
            timeout=timeout,
            check=True,
        )


def not_a_certificate(directory):
    """Writes a file that is no PFX (a PEM certificate); returns its path."""
    path = pathlib.Path(directory) / "not-a-pfx.pfx"
    path.write_bytes(_ca()[1].public_bytes(serialization.Encoding.PEM))
    return path


def missing_file(directory):
    """A path in `directory` where no file is."""
    return pathlib.Path(directory) / "missing.pfx"


def verify_signature(signature, timeout=30):
    """Checks a Base64 PKCS#7 signature with `openssl cms -verify` against the test CA.

    The signer's certificate must travel inside the signature.  Returns the
    signed content (bytes); raises AssertionError with openssl's report when
    the signature does not verify.
    """
    with tempfile.TemporaryDirectory() as tmp:
        sig = os.path.join(tmp, "sig.der")
        out = os.path.join(tmp, "content")
        with open(sig, "wb") as f:
            f.write(base64.b64decode(signature, validate=True))
        run = subprocess.run(
            ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig,
             "-CAfile", str(ca_pem(tmp)), "-purpose", "any", "-out", out],
            capture_output=True,
            timeout=timeout,
        )
        assert run.returncode == 0, run.stderr.decode(errors="replace")
        with open(out, "rb") as f:
            return f.read()


def dump_signature(signature, timeout=30):
    """The text dump of a Base64 PKCS#7 signature's structure, by `openssl cms -cmsout -print`."""
    with tempfile.TemporaryDirectory() as tmp:
        sig = os.path.join(tmp, "sig.der")
        with open(sig, "wb") as f:
            f.write(base64.b64decode(signature, validate=True))
        run = subprocess.run(
            ["openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", sig],
            capture_output=True,
            timeout=timeout,
            check=True,
        )
        return run.stdout.decode(errors="replace")
