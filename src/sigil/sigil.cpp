// The signing layer: PKCS#7 signatures made with the certificate and key of
// a PFX (PKCS#12) file, on OpenSSL's libcrypto.
//
// The interpreter lock is released while the file is read and OpenSSL
// works.  Passwords are copied into a buffer of our own, wiped after use;
// no password, key or signature ever reaches an error text.
#include "common/py.hpp"
#include "common/sigil.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Outcomes of sign_pkcs7, as get_error_code reports them.
enum Code : int {
    OK = 0,
    NO_FILE = 5010,       // the file is missing or cannot be read
    EXPIRED = 5011,       // the certificate has expired
    NOT_YET_VALID = 5012, // the certificate is not valid yet
    UNUSABLE = 5013,      // the certificate cannot be used for signing
    BAD_CERT = 5060,      // wrong password, or not a certificate with its key
    SIGN_FAILED = 5061,   // signing itself failed
};

// A PFX file is a few kilobytes; anything far larger is not one.
constexpr size_t MAX_PFX_BYTES = 1 << 20;

// Outcome of the calling thread's own last sign_pkcs7.
thread_local int t_last_code = OK;

// OpenSSL's algorithms for this module: the default ones plus the legacy
// ones (RC2, 40-bit), with which older tools still encrypt PFX files.  Made
// once; installed as the default of the calling thread only while it works,
// so the rest of the process keeps OpenSSL's own default.
class Algorithms {
public:
    Algorithms() {
        static OSSL_LIB_CTX* ctx = [] {
            OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
            if (c && !OSSL_PROVIDER_load(c, "default")) {
                OSSL_LIB_CTX_free(c);
                return static_cast<OSSL_LIB_CTX*>(nullptr);
            }
            if (c) OSSL_PROVIDER_load(c, "legacy");  // optional: without it, legacy files fail
            ERR_clear_error();
            return c;
        }();
        if (ctx) previous_ = OSSL_LIB_CTX_set0_default(ctx);
    }
    ~Algorithms() {
        if (previous_) OSSL_LIB_CTX_set0_default(previous_);
    }
    Algorithms(const Algorithms&) = delete;
    Algorithms& operator=(const Algorithms&) = delete;

private:
    OSSL_LIB_CTX* previous_ = nullptr;
};

struct PKCS12Free { void operator()(PKCS12* p) const { PKCS12_free(p); } };
struct PKeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct BIOFree { void operator()(BIO* p) const { BIO_free(p); } };
struct PKCS7Free { void operator()(PKCS7* p) const { PKCS7_free(p); } };
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The UTF-8 bytes of a password, NUL-terminated, in a buffer that is
// sized once (never moved by growth) and wiped when it goes.
class Secret {
public:
    Secret(nb::handle text, const char* argname) {
        PyObject* o = text.ptr();
        if (!PyUnicode_Check(o))
            kc::raise_type_error(std::string(argname) + " must be str, not " + kc::tp_name_of(text));
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(o) < 0) throw nb::python_error();
#endif
        const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        const int kind = PyUnicode_KIND(o);
        const void* data = PyUnicode_DATA(o);
        buf_.assign(static_cast<size_t>(n) * 4 + 1, '\0');
        size_t len = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c < 0x80) {
                buf_[len++] = static_cast<char>(c);
            } else if (c < 0x800) {
                buf_[len++] = static_cast<char>(0xC0 | (c >> 6));
                buf_[len++] = static_cast<char>(0x80 | (c & 0x3F));
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                // Raised without the character: it is part of the secret.
                wipe();
                PyErr_SetString(PyExc_ValueError, (std::string(argname) + " is not valid text").c_str());
                throw nb::python_error();
            } else if (c < 0x10000) {
                buf_[len++] = static_cast<char>(0xE0 | (c >> 12));
                buf_[len++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                buf_[len++] = static_cast<char>(0x80 | (c & 0x3F));
            } else {
                buf_[len++] = static_cast<char>(0xF0 | (c >> 18));
                buf_[len++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                buf_[len++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                buf_[len++] = static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    }
    ~Secret() { wipe(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    const char* c_str() const { return buf_.data(); }

private:
    void wipe() {
        if (!buf_.empty()) OPENSSL_cleanse(buf_.data(), buf_.size());
    }
    std::vector<char> buf_;
};

// The file system path of `path` (str, bytes or os.PathLike).
std::string fs_path(nb::handle path) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw nb::python_error();
    nb::object owner = nb::steal(bytes);
    return std::string(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes));
}

// Reads the whole file at `path` into `out`.  A missing, unreadable or
// non-regular file gives NO_FILE with `err` set to the errno; a file too
// large to be a PFX gives BAD_CERT.  Never blocks on a FIFO or a device.
int read_file(const std::string& path, std::vector<unsigned char>& out, int& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        err = errno;
        return NO_FILE;
    }
    struct FdClose {
        int fd;
        ~FdClose() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        err = errno;
        return NO_FILE;
    }
    if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return NO_FILE;
    }
    out.clear();
    unsigned char chunk[16384];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return NO_FILE;
        }
        if (got == 0) break;
        out.insert(out.end(), chunk, chunk + got);
        if (out.size() > MAX_PFX_BYTES) return BAD_CERT;
    }
    return OK;
}

// Opens the PFX file at `path` with `password`: its certificate and the
// private key that matches it.  Returns OK, NO_FILE or BAD_CERT.
int load_pfx(const std::string& path, const char* password, PKeyPtr& key, X509Ptr& cert, int& err) {
    std::vector<unsigned char> der;
    int code = read_file(path, der, err);
    if (code != OK) return code;
    const unsigned char* p = der.data();
    std::unique_ptr<PKCS12, PKCS12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    if (!p12) return BAD_CERT;
    EVP_PKEY* k = nullptr;
    X509* c = nullptr;
    STACK_OF(X509)* chain = nullptr;
    int ok = PKCS12_parse(p12.get(), password, &k, &c, &chain);
    key.reset(k);
    cert.reset(c);
    sk_X509_pop_free(chain, X509_free);
    // PKCS12_parse hands out a certificate only together with its key.
    if (!ok || !key || !cert) return BAD_CERT;
    return OK;
}

// Whether `cert` may sign now.
int check_usable(X509* cert) {
    int after = X509_cmp_current_time(X509_get0_notAfter(cert));
    int before = X509_cmp_current_time(X509_get0_notBefore(cert));
    if (after == 0 || before == 0) return UNUSABLE;  // unreadable validity dates
    if (after < 0) return EXPIRED;
    if (before > 0) return NOT_YET_VALID;
    // UINT32_MAX when the certificate sets no key usage at all.
    uint32_t usage = X509_get_key_usage(cert);
    if (!(usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION))) return UNUSABLE;
    return OK;
}

// PKCS#7 signed data over `data` with SHA-256, content attached and the
// signer's certificate included, as Base64 of the DER.
int sign_data(X509* cert, EVP_PKEY* key, const std::string& data, std::string& out) {
    if (data.size() > static_cast<size_t>(INT_MAX)) return SIGN_FAILED;  // beyond what a BIO holds
    const int flags = PKCS7_BINARY | PKCS7_PARTIAL;
    std::unique_ptr<PKCS7, PKCS7Free> p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags));
    if (!p7) return SIGN_FAILED;
    if (!PKCS7_sign_add_signer(p7.get(), cert, key, EVP_sha256(), PKCS7_BINARY)) return SIGN_FAILED;
    std::unique_ptr<BIO, BIOFree> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!in || !PKCS7_final(p7.get(), in.get(), PKCS7_BINARY)) return SIGN_FAILED;
    unsigned char* der = nullptr;
    int len = i2d_PKCS7(p7.get(), &der);
    if (len <= 0) return SIGN_FAILED;
    std::string b64(static_cast<size_t>(4 * ((len + 2) / 3)) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, len);
    OPENSSL_free(der);
    if (n < 0) return SIGN_FAILED;
    b64.resize(static_cast<size_t>(n));
    out.swap(b64);
    return OK;
}

// The subject of `cert` in RFC 4514 form: most specific component first,
// separated by commas, special characters escaped with a backslash, other
// text as UTF-8.
std::string subject_of(X509* cert) {
    std::unique_ptr<BIO, BIOFree> mem(BIO_new(BIO_s_mem()));
    if (!mem) return std::string();
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (X509_NAME_print_ex(mem.get(), X509_get_subject_name(cert), 0, flags) < 0) return std::string();
    char* data = nullptr;
    long len = BIO_get_mem_data(mem.get(), &data);
    return std::string(data, len > 0 ? static_cast<size_t>(len) : 0);
}

struct Sigil {};

nb::object sign_pkcs7(nb::handle cert, nb::handle pincode, long algo, const nb::str& ori_data) {
    t_last_code = SIGN_FAILED;
    std::string path = fs_path(cert);
    Secret password(pincode, "pincode");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(ori_data.ptr(), &size);
    if (!utf8) throw nb::python_error();
    std::string data(utf8, static_cast<size_t>(size));
    if (algo != kc::sigil::SL_ALGOR_SHA256) {
        PyErr_SetString(PyExc_ValueError, "unsupported digest algorithm");
        throw nb::python_error();
    }

    std::string signature;
    int code;
    {
        kc::released unlocked;
        Algorithms algorithms;
        PKeyPtr key;
        X509Ptr x509;
        int err = 0;
        code = load_pfx(path, password.c_str(), key, x509, err);
        if (code == OK) code = check_usable(x509.get());
        if (code == OK) code = sign_data(x509.get(), key.get(), data, signature);
        ERR_clear_error();
    }
    t_last_code = code;
    if (code != OK) return nb::str("");
    return kc::text(signature);
}

nb::dict parse_cert(nb::handle pfx_file, nb::handle pfx_password) {
    std::string path = fs_path(pfx_file);
    Secret password(pfx_password, "pfx_password");
    std::string subject;
    int code, err = 0;
    {
        kc::released unlocked;
        Algorithms algorithms;
        PKeyPtr key;
        X509Ptr x509;
        code = load_pfx(path, password.c_str(), key, x509, err);
        if (code == OK) subject = subject_of(x509.get());
        ERR_clear_error();
    }
    if (code == NO_FILE) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, pfx_file.ptr());
        throw nb::python_error();
    }
    if (code != OK) {
        PyErr_SetString(PyExc_ValueError, "not a certificate with its private key, or a wrong password");
        throw nb::python_error();
    }
    nb::dict info;
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(subject.data(), static_cast<Py_ssize_t>(subject.size()), "replace"));
    if (!text.is_valid()) throw nb::python_error();
    info["subject"] = text;
    return info;
}

}  // namespace

NB_MODULE(sigil, m) {
    kc::module_setup(m, "憑證簽章");

    nb::class_<Sigil>(m, "Sigil", "PFX 憑證簽章")
        .def_static("sign_pkcs7", &sign_pkcs7, "cert"_a, "pincode"_a, "algo"_a, "ori_data"_a,
                    "PKCS#7 signature (SHA-256, content and signer's certificate included) of the\n"
                    "UTF-8 text `ori_data`, made with the certificate and key of the PFX file `cert`\n"
                    "opened with `pincode`, as Base64 of the DER.  Returns an empty text on failure;\n"
                    "get_error_code() then tells why.", kc::entry)
        .def_static(
            "get_error_code", []() { return t_last_code; },
            "Outcome of the calling thread's last sign_pkcs7: 0 for success, else 5010 (file\n"
            "missing or unreadable), 5011 (expired), 5012 (not yet valid), 5013 (cannot be\n"
            "used), 5060 (wrong password, or not a certificate with its key), 5061 (signing\n"
            "failed).", kc::entry)
        .def_static("parse_cert", &parse_cert, "pfx_file"_a, "pfx_password"_a,
                    "{'subject': ...}: the subject of the PFX file's certificate, most specific\n"
                    "component first, as RFC 4514 writes it.  Raises OSError when the file cannot\n"
                    "be read, ValueError when it does not open with the password.", kc::entry);
}
