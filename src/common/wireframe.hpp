// The frame of the TCP channels, in C++: every message is a 50-byte header,
// the body and one end byte; header bytes 1-9 hold the send time as nine
// digits HHMMSSmmm and bytes 48-49 the body length, most significant first.
//
// Header-only.  The wire protocol module builds its frames with these
// helpers; a client that cuts or reads frames natively uses the same ones.
#pragma once

#include "common/py.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kc::wire {

inline constexpr size_t HEADER_LENGTH = 50;
inline constexpr size_t END_LENGTH = 1;
inline constexpr size_t LENGTH_AT = HEADER_LENGTH - 2;  // bytes 48-49
inline constexpr size_t MAX_BODY = 65535;

// ---------------------------------------------------------------------------
// Errors raised as the interpreter's own modules raise them

// Raises the `struct` module's error with `msg`.
[[noreturn]] inline void raise_struct_error(const char* msg) {
    nb::object error = nb::module_::import_("struct").attr("error");
    PyErr_SetString(error.ptr(), msg);
    throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Body length

// N from a header of at least HEADER_LENGTH bytes.
inline size_t body_len(const unsigned char* header) noexcept {
    return (size_t(header[LENGTH_AT]) << 8) | header[LENGTH_AT + 1];
}

// A body that the length field cannot describe is the `struct` module's
// error.
inline void check_body_len(size_t n) {
    if (n > MAX_BODY) raise_struct_error("'H' format requires 0 <= number <= 65535");
}

// Appends N as two bytes, most significant first (see check_body_len).
inline void append_body_len(std::string& out, size_t n) {
    check_body_len(n);
    out.push_back(char(n >> 8));
    out.push_back(char(n & 0xFF));
}

// ---------------------------------------------------------------------------
// Header fields

// Appends `value` as a header field of exactly `width` bytes: its first
// `width` bytes, completed with zero bytes when shorter (as a struct "Ns"
// item writes it).
inline void append_field(std::string& out, std::string_view value, size_t width) {
    if (value.size() >= width) {
        out.append(value.data(), width);
    } else {
        out.append(value.data(), value.size());
        out.append(width - value.size(), '\0');
    }
}

// The nine time digits HHMMSSmmm of a clock reading: the six-digit
// microseconds are cut to milliseconds, never rounded.
inline void time_digits(char out[9], long hour, long minute, long second, long microsecond) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "%02ld%02ld%02ld%06ld", hour, minute, second, microsecond);
    if (n < 9) throw std::runtime_error("clock reading out of range");
    std::memcpy(out, text, 9);
}

// ---------------------------------------------------------------------------
// Reading a header by its layout text
//
// A receiving client parses its channel's HEADER_FORMAT once
// (parse_layout), then for every frame takes the values with unpack() and
// builds the channel's Header from them, as
// Header(*struct.unpack(HEADER_FORMAT, frame[:50])) would.

// One item of a header layout written in the `struct` module's notation.
struct Item {
    char code;      // 'c' one byte, 's' bytes, 'h'/'H' 16-bit integer (host order), 'x' pad
    size_t offset;  // position in the header
    size_t width;   // bytes taken
};

struct Layout {
    std::vector<Item> items;
    size_t size = 0;  // bytes the layout covers
};

// Parses a header layout text ("c9s10s3s3s7sc14sh"): items c, s, h, H and x
// with optional counts, native alignment (a 16-bit item starts at an even
// offset).  Any other item is a ValueError.  A layout whose size does not
// fit a Py_ssize_t, or exceeds `limit` (the buffer it will read), is the
// `struct` module's error, raised before any item is made: counts come from
// outside and must never index past the buffer or allocate without bound.
inline Layout parse_layout(std::string_view text, size_t limit = size_t(PY_SSIZE_T_MAX)) {
    constexpr size_t MAX = size_t(PY_SSIZE_T_MAX);
    auto too_long = [] { raise_struct_error("total struct size too long"); };
    Layout layout;
    // The first pass only sizes the layout; the second makes its items.
    for (int pass = 0; pass < 2; ++pass) {
        const bool make = pass == 1;
        layout.size = 0;
        size_t i = 0;
        if (i < text.size() && text[i] == '@') ++i;
        while (i < text.size()) {
            if (text[i] == ' ') {
                ++i;
                continue;
            }
            size_t count = 1;
            if (text[i] >= '0' && text[i] <= '9') {
                count = 0;
                while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                    size_t digit = size_t(text[i++] - '0');
                    if (count > (MAX - digit) / 10) too_long();
                    count = count * 10 + digit;
                }
            }
            if (i == text.size()) throw nb::value_error("layout ends in a count");
            char code = text[i++];
            size_t at = layout.size;
            switch (code) {
                case 's':
                case 'x':
                case 'c':
                    if (count > MAX - at) too_long();
                    layout.size += count;
                    if (!make || code == 'x') break;
                    if (code == 's') layout.items.push_back({'s', at, count});
                    else for (size_t k = 0; k < count; ++k) layout.items.push_back({'c', at + k, 1});
                    break;
                case 'h':
                case 'H':
                    at += at % 2;
                    if (at > MAX || count > (MAX - at) / 2) too_long();
                    layout.size = at + 2 * count;
                    if (make)
                        for (size_t k = 0; k < count; ++k) layout.items.push_back({code, at + 2 * k, 2});
                    break;
                default:
                    throw nb::value_error("unsupported item in header layout");
            }
        }
        if (!make && layout.size > limit) {
            std::string msg = "unpack requires a buffer of at least " + std::to_string(layout.size) + " bytes";
            raise_struct_error(msg.c_str());
        }
    }
    return layout;
}

// The values that `struct.unpack_from(layout, data)` gives: byte strings
// for c and s items, integers for h and H.  `size` must cover the layout;
// a shorter buffer is the `struct` module's error.
inline nb::tuple unpack(const Layout& layout, const unsigned char* data, size_t size) {
    if (size < layout.size) {
        std::string msg = "unpack requires a buffer of at least " + std::to_string(layout.size) + " bytes";
        raise_struct_error(msg.c_str());
    }
    PyObject* t = PyTuple_New(Py_ssize_t(layout.items.size()));
    if (!t) throw nb::python_error();
    nb::tuple out = nb::steal<nb::tuple>(t);
    for (size_t k = 0; k < layout.items.size(); ++k) {
        const Item& item = layout.items[k];
        const unsigned char* p = data + item.offset;
        PyObject* v;
        if (item.code == 'h') {
            short s;
            std::memcpy(&s, p, 2);
            v = PyLong_FromLong(s);
        } else if (item.code == 'H') {
            unsigned short u;
            std::memcpy(&u, p, 2);
            v = PyLong_FromLong(u);
        } else {
            v = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), Py_ssize_t(item.width));
        }
        if (!v) throw nb::python_error();
        PyTuple_SET_ITEM(t, Py_ssize_t(k), v);
    }
    return out;
}

}  // namespace kc::wire
