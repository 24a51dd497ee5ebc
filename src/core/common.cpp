// Common utilities: number parsing of text fields, the product kind of a
// product id, the foreign product check, and the trading channel's frame
// transform with its inverse.
#include "common/records.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace {

// Blanks, tabs and line ends around a field (the last field of a frame still
// carries the frame's line feed).
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view text_of(nb::handle value, const char* func) {
    if (!PyUnicode_Check(value.ptr()))
        kc::raise_type_error(std::string(func) + "() argument must be str, not " + kc::tp_name_of(value));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!data) throw nb::python_error();
    return {data, (size_t)size};
}

[[noreturn]] void not_a_number(const char* what, std::string_view s) {
    nb::object shown = nb::repr(nb::str(s.data(), s.size()));
    PyErr_Format(PyExc_ValueError, "%s: not a number: %U", what, shown.ptr());
    throw nb::python_error();
}

// Parses a decimal number: optional sign, digits with an optional fraction,
// an optional exponent.  No inf, nan, hex or digit separators.
bool parse_decimal(std::string_view s, double& out) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return false;
    }
    if (s.empty()) return false;
    size_t i = (s.front() == '-') ? 1 : 0;
    if (i >= s.size() || !(std::isdigit((unsigned char)s[i]) || s[i] == '.')) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(out);
}

// Empty text is 0.0; anything else that is not a decimal number raises
// ValueError.  Numbers (int, float) are taken as they are.
nb::object parse_float(nb::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        double d = PyLong_AsDouble(value.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return nb::steal(PyFloat_FromDouble(d));
    }
    std::string_view s = trim(text_of(value, "parse_float"));
    if (s.empty()) return nb::steal(PyFloat_FromDouble(0.0));
    double d = 0;
    if (!parse_decimal(s, d)) not_a_number("parse_float", s);
    return nb::steal(PyFloat_FromDouble(d));
}

// Empty text is 0; an integer text gives its int; a decimal text whose value
// is whole ("12.0") gives that int; anything else raises ValueError.
nb::object parse_number(nb::handle value) {
    if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
    std::string_view s = trim(text_of(value, "parse_number"));
    if (s.empty()) return nb::steal(PyLong_FromLong(0));
    std::string_view digits = s;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '-') not_a_number("parse_number", s);
    }
    long long n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size())
        return nb::steal(PyLong_FromLongLong(n));
    if (r.ec == std::errc::result_out_of_range) {
        // Too long for 64 bits: the interpreter's own integers have no bound.
        bool all_digits = true;
        for (size_t i = (digits.front() == '-') ? 1 : 0; i < digits.size(); ++i)
            all_digits = all_digits && std::isdigit((unsigned char)digits[i]);
        if (all_digits) {
            std::string copy(digits);
            return nb::steal(PyLong_FromString(copy.c_str(), nullptr, 10));
        }
    }
    double d = 0;
    if (!parse_decimal(s, d) || d != std::floor(d)) not_a_number("parse_number", s);
    return nb::steal(PyLong_FromDouble(d));
}

// Product kind of a domestic product id: "O" for an option, whose id carries
// a five-digit strike after the three-letter commodity ("TXO18000L6"), and
// "F" for everything else (futures, spreads, index codes, any other text).
nb::str get_productkind(nb::handle productid) {
    std::string_view s = text_of(productid, "get_productkind");
    bool option = s.size() >= 10;
    for (size_t i = 3; option && i < 8; ++i) option = std::isdigit((unsigned char)s[i]);
    return nb::str(option ? "O" : "F");
}

// Whether the user may trade or quote a foreign product: true exactly when
// the foreign catalog of the latest login lists the pair, under the key
// exchange + "|" + symbol (case and blanks count).  The catalog is read at
// each call, so a new login's catalog counts at once.
bool check_symbol(nb::handle exchange, nb::handle symbol) {
    std::string_view ex = text_of(exchange, "check_symbol");
    std::string_view sym = text_of(symbol, "check_symbol");
    nb::object holder = nb::module_::import_("kestrel.product.overseasinstrument").attr("OverseasInstruments");
    nb::object catalog = holder.attr("OverseasInstruments");
    std::string key;
    key.reserve(ex.size() + sym.size() + 1);
    key.append(ex).append("|").append(sym);
    int found = PySequence_Contains(catalog.ptr(), kc::text(key).ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// The trading channel's transform: the bits of everything between the header
// and the end byte are rotated one place to the left (shift_left) or right
// (shift_right).  The header and the end byte stay as they are, so a
// transformed frame is still framed by its length and end byte; the length
// is kept and each function undoes the other.
nb::bytes shift(nb::handle header_length, nb::handle frame, bool left) {
    if (!PyBytes_Check(frame.ptr()))
        kc::raise_type_error("frame must be bytes, not " + kc::tp_name_of(frame));
    Py_ssize_t head = PyLong_AsSsize_t(header_length.ptr());
    if (head == -1 && PyErr_Occurred()) throw nb::python_error();
    if (head < 0) throw nb::value_error("header_length must not be negative");
    const auto* in = (const unsigned char*)PyBytes_AS_STRING(frame.ptr());
    Py_ssize_t size = PyBytes_GET_SIZE(frame.ptr());
    nb::bytes out = nb::steal<nb::bytes>(PyBytes_FromStringAndSize((const char*)in, size));
    if (!out.is_valid()) throw nb::python_error();
    Py_ssize_t begin = head, end = size - 1;  // the body lies in [begin, end)
    if (end - begin < 1) return out;
    auto* o = (unsigned char*)PyBytes_AS_STRING(out.ptr());
    if (left) {
        unsigned char first = in[begin] >> 7;
        for (Py_ssize_t i = begin; i < end - 1; ++i) o[i] = (unsigned char)((in[i] << 1) | (in[i + 1] >> 7));
        o[end - 1] = (unsigned char)((in[end - 1] << 1) | first);
    } else {
        unsigned char last = (unsigned char)(in[end - 1] << 7);
        for (Py_ssize_t i = end - 1; i > begin; --i) o[i] = (unsigned char)((in[i] >> 1) | (in[i - 1] << 7));
        o[begin] = (unsigned char)((in[begin] >> 1) | last);
    }
    return out;
}

}  // namespace

NB_MODULE(common, m) {
    kc::module_setup(m, "共用工具");
    nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");

    nb::dict ns;
    ns["parse_float"] = staticmethod(nb::cpp_function(&parse_float, nb::arg("text"),
        "Number of a text field as a float; an empty field is 0.0."));
    ns["parse_number"] = staticmethod(nb::cpp_function(&parse_number, nb::arg("text"),
        "Number of a text field as an int; an empty field is 0."));
    ns["get_productkind"] = staticmethod(nb::cpp_function(&get_productkind, nb::arg("productid"),
        "Product kind of a product id: \"O\" for options, \"F\" otherwise."));
    ns["check_symbol"] = staticmethod(nb::cpp_function(&check_symbol, nb::arg("exchange"), nb::arg("symbol"),
        "Whether the foreign product catalog lists the exchange and symbol."));
    ns["bit_array_to_shift_left"] = staticmethod(nb::cpp_function(
        [](nb::handle h, nb::handle f) { return shift(h, f, true); }, nb::arg("header_length"),
        nb::arg("frame"), "Encodes a trading frame after its header (undone by bit_array_to_shift_right)."));
    ns["bit_array_to_shift_right"] = staticmethod(nb::cpp_function(
        [](nb::handle h, nb::handle f) { return shift(h, f, false); }, nb::arg("header_length"),
        nb::arg("frame"), "Decodes a trading frame encoded by bit_array_to_shift_left."));
    kc::plain_class(m, "Common", "共用工具", ns);
    m.attr("__all__") = nb::make_tuple("Common");
}
