import subprocess
import sys
import threading

import pytest
from cryptography.hazmat.primitives.serialization import pkcs12

import kestrel.core.sign as sign_module
from kestrel.core.sign import Sign
from kestrel.sigil import Sigil
from kestrel.sigil.flag import Flag
from kit import certs

USER = "A123456789"
PW = "pw"
CN = "TWA1234567891"

TEXTS = {
    5010: "無法在MS CryptoAPI Database 中找到 指定憑證!",
    5011: "憑證已過期!",
    5012: "憑證尚未合法,無法使用",
    5013: "憑證可能過期或無法使用!",
    5060: "錯誤的憑證或金鑰!",
    5061: "簽章失敗!",
    5070: "使用者按下 取消 按鈕!",
}


@pytest.fixture(scope="module")
def pfx(tmp_path_factory):
    d = tmp_path_factory.mktemp("pfx")
    return {
        "good": certs.make_pfx(d, USER, PW),
        "ec": certs.make_pfx(d, USER, PW, key="ec"),
        "legacy": certs.make_pfx(d, USER, PW, legacy=True),
        "expired": certs.make_pfx(d, USER, PW, not_after=certs.days(-1)),
        "not_yet_valid": certs.make_pfx(d, USER, PW, not_before=certs.days(1)),
        "no_signing": certs.make_pfx(d, USER, PW, signing=False),
        "ed25519": certs.make_pfx(d, USER, PW, key="ed25519"),
        "not_a_certificate": certs.not_a_certificate(d),
        "missing": certs.missing_file(d),
        "directory": d,
    }


def assert_no_failure_fields(r):
    assert (r.errorcode, r.errormsg) == ("", "")


# --- Sign on real certificates ---------------------------------------------


@pytest.mark.parametrize("kind", ["good", "ec", "legacy"])
def test_signature_verifies_and_carries_exactly_the_text(pfx, kind):
    text = "A123456789委託 TXF 買進\r\n1 口"
    r = Sign().sign(USER, text, str(pfx[kind]), PW)
    assert r.isok is True
    assert_no_failure_fields(r)
    # Checked against the CA with the certificate found inside the signature.
    assert certs.verify_signature(r.sign_data) == text.encode("utf-8")
    dump = certs.dump_signature(r.sign_data)
    assert "sha256" in dump and CN in dump


@pytest.mark.parametrize(
    "kind, password, code",
    [
        ("missing", PW, 5010),
        ("directory", PW, 5010),
        ("not_a_certificate", PW, 5060),
        ("good", "wrong", 5060),
        ("good", "", 5060),
        ("legacy", "wrong", 5060),
        ("expired", PW, 5011),
        ("not_yet_valid", PW, 5012),
        ("no_signing", PW, 5013),
        ("ed25519", PW, 5061),
    ],
)
def test_signing_failures_carry_the_code_and_its_text(pfx, kind, password, code):
    r = Sign().sign(USER, "text", str(pfx[kind]), password)
    assert r.errorcode == code and type(r.errorcode) is int
    assert r.errormsg == f"簽章發生錯誤{TEXTS[code]} {code}"
    assert (r.isok, r.sign_data) == (False, "")
    assert Sigil.get_error_code() == code


@pytest.mark.parametrize(
    "signer, subject, text, ok",
    [
        (USER, certs.subject_for(USER), "CN=TWA1234567891,OU=QMXHUB,O=Kestrel Test,C=TW", True),
        ("", certs.subject_for(""), "CN=TW1,OU=QMXHUB,O=Kestrel Test,C=TW", True),
        (USER, [("L", "Taipei"), ("CN", CN), ("OU", "QMXHUB"), ("C", "TW")],
         "L=Taipei,CN=TWA1234567891,OU=QMXHUB,C=TW", True),
        (USER, certs.subject_for("B987654321"), "CN=TWB9876543211,OU=QMXHUB,O=Kestrel Test,C=TW", False),
        (USER, certs.subject_for(USER, "QMXHUB2"), "CN=TWA1234567891,OU=QMXHUB2,O=Kestrel Test,C=TW", False),
        (USER, [("OU", "QMXHUB"), ("CN", CN)], "OU=QMXHUB,CN=TWA1234567891", False),
        (USER, [("CN", CN), ("O", "X"), ("OU", "QMXHUB")], "CN=TWA1234567891,O=X,OU=QMXHUB", False),
        (USER, [("CN", CN.lower()), ("OU", "QMXHUB")], "CN=twa1234567891,OU=QMXHUB", False),
        (USER, [("CN", CN), ("OU", "qmxhub")], "CN=TWA1234567891,OU=qmxhub", False),
        # A comma inside a value is escaped and cannot forge the unit.
        (USER, [("CN", CN + ",OU=QMXHUB"), ("OU", "OTHER")], r"CN=TWA1234567891\,OU=QMXHUB,OU=OTHER", False),
        (USER, [("CN", "x"), ("O", CN + ",OU=QMXHUB")], r"CN=x,O=TWA1234567891\,OU=QMXHUB", False),
    ],
)
def test_subject_check(tmp_path, signer, subject, text, ok):
    path = str(certs.make_pfx(tmp_path, password=PW, subject=subject))
    assert Sigil.parse_cert(pfx_file=path, pfx_password=PW) == {"subject": text}
    r = Sign().sign(signer, "text", path, PW)
    assert r.isok is ok
    if ok:
        assert_no_failure_fields(r)
        assert certs.verify_signature(r.sign_data) == b"text"
    else:
        assert r.errormsg == f"憑證資訊不正確{signer} {{'subject': {text!r}}}"
        assert (r.errorcode, r.sign_data) == ("", "")


# --- Sign's own rules, on a signing layer that reports what we ask -----------


class FakeSigil:
    def __init__(self, code=0, info=None, raises=None):
        self.code, self.info, self.raises = code, info, raises
        self.calls = []

    def sign_pkcs7(self, *args, **kwargs):
        self.calls.append(("sign_pkcs7", args, kwargs))
        return "SIG"

    def get_error_code(self, *args):
        self.calls.append(("get_error_code", args, {}))
        return self.code

    def parse_cert(self, *args, **kwargs):
        self.calls.append(("parse_cert", args, kwargs))
        if self.raises:
            raise self.raises
        return self.info if self.info is not None else {"subject": f"CN={CN},OU=QMXHUB"}


@pytest.fixture
def fake(monkeypatch):
    def install(**kw):
        sigil = FakeSigil(**kw)
        monkeypatch.setattr(sign_module, "Sigil", sigil)
        return sigil

    return install


def test_calls_the_signing_layer_as_agreed(fake):
    sigil = fake()
    r = Sign().sign(id=USER, ori_data="text", cert="c.pfx", pincode="pin")
    assert (r.isok, r.sign_data) == (True, "SIG")
    assert sigil.calls == [
        ("sign_pkcs7", ("c.pfx", "pin", Flag.SL_ALGOR_SHA256, "text"), {}),
        ("get_error_code", (), {}),
        ("parse_cert", (), {"pfx_file": "c.pfx", "pfx_password": "pin"}),
    ]


@pytest.mark.parametrize(
    "code, msg",
    [
        (5011, "簽章發生錯誤憑證已過期! 5011"),
        (5070, "簽章發生錯誤使用者按下 取消 按鈕! 5070"),
        (1234, "簽章發生錯誤憑證問題 - 錯誤代碼: 1234 1234"),
        (-1, "簽章發生錯誤憑證問題 - 錯誤代碼: -1 -1"),
    ],
)
def test_error_code_skips_the_certificate_check(fake, code, msg):
    sigil = fake(code=code)
    r = Sign().sign(USER, "text", "c.pfx", "pin")
    assert (r.isok, r.errorcode, r.errormsg, r.sign_data) == (False, code, msg, "")
    assert [c[0] for c in sigil.calls] == ["sign_pkcs7", "get_error_code"]


@pytest.mark.parametrize(
    "subject, ok",
    [
        (f"CN={CN}, OU=QMXHUB", False),
        (f"E=x,CN={CN},OU=QMXHUB,O=y", True),
        (f"CN=other,OU=QMXHUB,CN={CN},OU=QMXHUB", False),  # only the first match counts
        (f"CN={CN},OU=QMXHUB2", False),
        ("", False),
    ],
)
def test_subject_pattern(fake, subject, ok):
    fake(info={"subject": subject, "issuer": "CA"})
    r = Sign().sign(USER, "text", "c.pfx", "pin")
    assert r.isok is ok
    if not ok:
        assert r.errormsg == f"憑證資訊不正確{USER} {{'subject': {subject!r}, 'issuer': 'CA'}}"


@pytest.mark.parametrize(
    "kw, userid, exc",
    [
        (dict(raises=RuntimeError("boom")), USER, RuntimeError),
        (dict(info={"issuer": "CA"}), USER, KeyError),
        (dict(info={"subject": b"CN=x"}), USER, TypeError),
        (dict(), 123, TypeError),
    ],
)
def test_exceptions_reach_the_caller(fake, kw, userid, exc):
    fake(**kw)
    with pytest.raises(exc):
        Sign().sign(userid, "text", "c.pfx", "pin")


@pytest.mark.parametrize(
    "code, text",
    [(c, t) for c, t in TEXTS.items()]
    + [(5011.0, TEXTS[5011]), ("5011", "憑證問題 - 錯誤代碼: 5011"), (None, "憑證問題 - 錯誤代碼: None")],
)
def test_get_sign_error_msg(code, text):
    assert Sign().get_sign_error_msg(code) == text


def test_sign_response_defaults():
    cls = Sign.SignResponse
    assert cls.__qualname__ == "Sign.SignResponse" and cls.__module__ == "kestrel.core.sign"
    assert cls.__annotations__ == {"isok": "bool", "errorcode": "str", "errormsg": "str", "sign_data": "str"}
    r = cls()
    assert (r.isok, r.errorcode, r.errormsg, r.sign_data) == (False, "", "", "")
    with pytest.raises(TypeError):
        cls(True)
    assert not hasattr(sign_module, "SignResponse")
    assert Sign.sign.__doc__.splitlines()[0] == "sign(self, id, ori_data, cert, pincode) -> SignResponse"


# --- the signing layer itself ------------------------------------------------


def test_parse_cert_writes_the_subject_as_rfc4514(tmp_path):
    subject = [("CN", 'TW"A"+1;<>\\'), ("OU", " 台北 "), ("O", "#國泰,期貨"), ("C", "TW")]
    path = certs.make_pfx(tmp_path, subject=subject, password="密碼🔑")
    expected = pkcs12.load_pkcs12(path.read_bytes(), "密碼🔑".encode()).cert.certificate.subject
    assert Sigil.parse_cert(pfx_file=path, pfx_password="密碼🔑") == {"subject": expected.rfc4514_string()}
    assert certs.verify_signature(Sigil.sign_pkcs7(path, "密碼🔑", Flag.SL_ALGOR_SHA256, "x")) == b"x"


@pytest.mark.parametrize(
    "kind, password, exc",
    [("missing", PW, FileNotFoundError), ("directory", PW, OSError),
     ("good", "s3cret-wrong", ValueError), ("not_a_certificate", PW, ValueError)],
)
def test_parse_cert_failures(pfx, kind, password, exc):
    with pytest.raises(exc) as info:
        Sigil.parse_cert(pfx_file=str(pfx[kind]), pfx_password=password)
    assert password not in str(info.value)


SECRET = "s3cret-密碼"


@pytest.mark.parametrize(
    "args, exc",
    [
        ((SECRET + "\ud800", Flag.SL_ALGOR_SHA256, "x"), ValueError),
        ((SECRET, 999, "x"), ValueError),
        ((SECRET, Flag.SL_ALGOR_SHA256, b"x"), TypeError),
        ((SECRET.encode(), Flag.SL_ALGOR_SHA256, "x"), TypeError),
    ],
)
def test_bad_arguments_raise_without_the_password(pfx, args, exc):
    with pytest.raises(exc) as info:
        Sigil.sign_pkcs7(str(pfx["good"]), *args)
    assert "s3cret" not in str(info.value) and "s3cret" not in repr(info.value.args)


def test_error_code_belongs_to_the_calling_thread(pfx):
    signed, read = threading.Event(), threading.Event()
    seen = []

    def first():
        Sigil.sign_pkcs7(str(pfx["good"]), PW, Flag.SL_ALGOR_SHA256, "x")
        signed.set()
        read.wait(10)
        seen.append(Sigil.get_error_code())

    t = threading.Thread(target=first)
    t.start()
    assert signed.wait(10)
    Sigil.sign_pkcs7(str(pfx["expired"]), PW, Flag.SL_ALGOR_SHA256, "x")
    read.set()
    t.join(10)
    assert seen == [0] and Sigil.get_error_code() == 5011


def test_two_threads_signing_at_once_get_their_own_outcomes(pfx):
    rounds = 20
    start = threading.Barrier(2, timeout=10)
    results = {"good": [], "expired": []}

    def worker(kind):
        start.wait()
        for _ in range(rounds):
            r = Sign().sign(USER, kind, str(pfx[kind]), PW)
            results[kind].append((r.isok, r.errorcode, r.sign_data))

    threads = [threading.Thread(target=worker, args=(k,)) for k in results]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert [r[:2] for r in results["good"]] == [(True, "")] * rounds
    assert results["expired"] == [(False, 5011, "")] * rounds
    assert certs.verify_signature(results["good"][-1][2]) == b"good"


def test_loading_fails_when_the_signing_layer_cannot_be_imported():
    code = (
        "import sys\n"
        "sys.modules['kestrel.sigil'] = None\n"
        "try:\n"
        "    import kestrel.core.sign\n"
        "except ImportError as e:\n"
        "    print(type(e.__cause__).__name__, e.__cause__)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    # The extension loader wraps the failure; the signing layer's import error is its cause.
    assert run.stdout.startswith("ModuleNotFoundError") and "kestrel.sigil" in run.stdout, run.stderr
