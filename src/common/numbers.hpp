// Numbers read from the text fields of the broker's messages.
//
// One implementation serves `kestrel.core.common` (Common.parse_float and
// Common.parse_number are these functions) and the record modules, which
// call it directly while their module's `Common` still holds the platform's
// own functions: both give the same value or raise the same error for every
// input, because they are the same code.
//
// The platform's functions are recognised by identity: when
// `kestrel.core.common` loads it publishes them in a capsule (`_platform`),
// and a record module compares what its `Common` holds with them.  A
// replacement, even one that was already in `Common` when the record module
// loaded, is always called.
//
// Also here: the interpreter's int() and float() with a shortcut for the
// plain decimal texts that the channels send.
#pragma once

#include "common/py.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace kc::numbers {

// ---------------------------------------------------------------------------
// Plain decimal texts, the form in which the channels send numbers.  The
// shortcuts read exactly these and give exactly what int(), float() and the
// general readers below give for them; every other text goes the long way.

// The characters of `v` when it is exactly a compact ASCII str.
inline bool ascii_of(PyObject* v, const char*& p, Py_ssize_t& n) {
    if (!PyUnicode_CheckExact(v) || !PyUnicode_IS_COMPACT_ASCII(v)) return false;
    p = (const char*)PyUnicode_DATA(v);
    n = PyUnicode_GET_LENGTH(v);
    return true;
}

// [+-] then 1 to 18 digits.
inline bool plain_int(const char* p, Py_ssize_t n, long long& out) {
    Py_ssize_t i = (n > 0 && (p[0] == '-' || p[0] == '+')) ? 1 : 0;
    if (n - i < 1 || n - i > 18) return false;
    long long x = 0;
    for (; i < n; ++i) {
        unsigned d = (unsigned char)p[i] - '0';
        if (d > 9) return false;
        x = x * 10 + d;
    }
    out = p[0] == '-' ? -x : x;
    return true;
}

// [+-] then digits, optionally a point and more digits.
inline bool plain_float(const char* p, Py_ssize_t n, double& out) {
    static constexpr double tens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const Py_ssize_t start = (n > 0 && (p[0] == '-' || p[0] == '+')) ? 1 : 0;
    uint64_t m = 0;
    int digits = 0, whole = 0, frac = 0;
    bool point = false;
    for (Py_ssize_t i = start; i < n; ++i) {
        unsigned d = (unsigned char)p[i] - '0';
        if (d <= 9) {
            if (digits < 19) m = m * 10 + d;
            ++digits;
            ++(point ? frac : whole);
        } else if (p[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (whole == 0 || (point && frac == 0)) return false;
    double d;
    if (digits <= 15 && frac <= 22) {
        // Both exact, so the one rounding of the division is the right one.
        d = frac ? (double)m / tens[frac] : (double)m;
    } else {
        auto r = std::from_chars(p + start, p + n, d, std::chars_format::fixed);
        if (r.ec != std::errc() || r.ptr != p + n) return false;
    }
    out = p[0] == '-' ? -d : d;
    return true;
}

// ---------------------------------------------------------------------------
// The interpreter's int() and float() of one object (new reference, or
// nullptr with the interpreter's own error set).

inline PyObject* builtin_int(PyObject* v) {
    const char* p;
    Py_ssize_t n;
    long long x;
    if (ascii_of(v, p, n) && plain_int(p, n, x)) return PyLong_FromLongLong(x);
    return PyNumber_Long(v);
}

inline PyObject* builtin_float(PyObject* v) {
    const char* p;
    Py_ssize_t n;
    double d;
    if (ascii_of(v, p, n) && plain_float(p, n, d)) return PyFloat_FromDouble(d);
    return PyNumber_Float(v);
}

// ---------------------------------------------------------------------------
// Common.parse_float and Common.parse_number

namespace detail {

// Blanks, tabs and line ends around a field (the last field of a frame still
// carries the frame's line feed).
inline std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The UTF-8 text of a str argument; TypeError for anything else.
inline bool text_of(PyObject* value, const char* func, std::string_view& out) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s() argument must be str, not %s", func, Py_TYPE(value)->tp_name);
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (!data) return false;
    out = {data, (size_t)size};
    return true;
}

inline PyObject* not_a_number(const char* what, std::string_view s) {
    PyObject* text = PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size());
    if (!text) return nullptr;
    PyErr_Format(PyExc_ValueError, "%s: not a number: %R", what, text);
    Py_DECREF(text);
    return nullptr;
}

// A decimal number: optional sign, digits with an optional fraction, an
// optional exponent.  No inf, nan, hex or digit separators.
inline bool decimal(std::string_view s, double& out) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return false;
    }
    if (s.empty()) return false;
    size_t i = (s.front() == '-') ? 1 : 0;
    if (i >= s.size() || !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(out);
}

}  // namespace detail

namespace detail {

// Everything but a plain decimal text, kept out of line so that the plain
// path stays small enough to be inlined where records are built.
[[gnu::noinline]] inline PyObject* parse_float_other(PyObject* value) {
    if (PyFloat_CheckExact(value)) return Py_NewRef(value);
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        double d = PyLong_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred()) return nullptr;
        return PyFloat_FromDouble(d);
    }
    std::string_view s;
    if (!text_of(value, "parse_float", s)) return nullptr;
    s = trim(s);
    if (s.empty()) return PyFloat_FromDouble(0.0);
    double d = 0;
    if (!decimal(s, d)) return not_a_number("parse_float", s);
    return PyFloat_FromDouble(d);
}

[[gnu::noinline]] inline PyObject* parse_number_other(PyObject* value) {
    if (PyLong_CheckExact(value)) return Py_NewRef(value);
    std::string_view s;
    if (!text_of(value, "parse_number", s)) return nullptr;
    s = trim(s);
    if (s.empty()) return PyLong_FromLong(0);
    std::string_view digits = s;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '-') return not_a_number("parse_number", s);
    }
    long long x = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), x);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return PyLong_FromLongLong(x);
    if (r.ec == std::errc::result_out_of_range) {
        // Too long for 64 bits: the interpreter's own integers have no bound.
        bool all_digits = true;
        for (size_t i = (digits.front() == '-') ? 1 : 0; i < digits.size(); ++i)
            all_digits = all_digits && digits[i] >= '0' && digits[i] <= '9';
        if (all_digits) return PyLong_FromString(std::string(digits).c_str(), nullptr, 10);
    }
    double d = 0;
    if (!decimal(s, d) || d != std::floor(d)) return not_a_number("parse_number", s);
    return PyLong_FromDouble(d);
}

}  // namespace detail

// Empty text (after blanks) is 0.0; anything else that is not a decimal
// number raises ValueError.  Numbers (int, float) are taken as they are.
// A new reference, or nullptr with the error set.
inline PyObject* parse_float(PyObject* value) {
    const char* p;
    Py_ssize_t n;
    double d;
    if (ascii_of(value, p, n) && plain_float(p, n, d)) return PyFloat_FromDouble(d);
    return detail::parse_float_other(value);
}

// Empty text (after blanks) is 0; an integer text gives its int, however
// long; a decimal text whose value is whole ("12.0") gives that int; anything
// else raises ValueError.  An int is taken as it is.
inline PyObject* parse_number(PyObject* value) {
    const char* p;
    Py_ssize_t n;
    long long x;
    if (ascii_of(value, p, n) && plain_int(p, n, x)) return PyLong_FromLongLong(x);
    return detail::parse_number_other(value);
}

// ---------------------------------------------------------------------------
// The marker: which function objects are the platform's own.

// Published by kestrel.core.common at load; the functions are held for the
// life of the process, so that their identities stay theirs.
struct Platform {
    PyObject* fn[2];  // parse_float, parse_number (the function objects)
};
inline constexpr const char* platform_capsule = "kestrel.core.common._platform";

// The marker published by kestrel.core.common, importing that module if
// needed; ImportError when it has none, as `from ... import` would raise.
inline const Platform* platform() {
    nb::module_ common = nb::module_::import_("kestrel.core.common");
    PyObject* marker = PyObject_GetAttrString(common.ptr(), "_platform");
    if (!marker) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "cannot import name '_platform' from 'kestrel.core.common'");
        throw nb::python_error();
    }
    void* p = PyCapsule_GetPointer(marker, platform_capsule);
    Py_DECREF(marker);  // the capsule's pointer is a static of that module
    if (!p) throw nb::python_error();
    return (const Platform*)p;
}

}  // namespace kc::numbers
