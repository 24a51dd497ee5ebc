// Common utilities: number parsing of text fields, the product kind of a
// product id, the foreign product check, and the trading channel's frame
// transform with its inverse.
#include "common/numbers.hpp"
#include "common/records.hpp"

#include <cctype>
#include <string>
#include <string_view>

namespace {

nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// The number readers are shared with the record modules (common/numbers.hpp).
nb::object parse_float(nb::handle value) { return checked(kc::numbers::parse_float(value.ptr())); }
nb::object parse_number(nb::handle value) { return checked(kc::numbers::parse_number(value.ptr())); }

// Product kind of a domestic product id: "O" for an option, whose id carries
// a five-digit strike after the three-letter commodity ("TXO18000L6"), and
// "F" for everything else (futures, spreads, index codes, any other text,
// one with a lone surrogate too: its bytes are read as the interpreter's
// "surrogatepass" writes them, never digits).
nb::str get_productkind(nb::handle productid) {
    std::string_view s;
    nb::object passed;
    if (!kc::numbers::detail::text_of(productid.ptr(), "get_productkind", s)) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
        passed = nb::steal(PyUnicode_AsEncodedString(productid.ptr(), "utf-8", "surrogatepass"));
        if (!passed.is_valid()) throw nb::python_error();
        s = {PyBytes_AS_STRING(passed.ptr()), (size_t)PyBytes_GET_SIZE(passed.ptr())};
    }
    bool option = s.size() >= 10;
    for (size_t i = 3; option && i < 8; ++i) option = std::isdigit((unsigned char)s[i]);
    return nb::str(option ? "O" : "F");
}

// Whether the user may trade or quote a foreign product: true exactly when
// the foreign catalog of the latest login lists the pair, under the key
// exchange + "|" + symbol (case and blanks count).  The catalog is read at
// each call, so a new login's catalog counts at once.  The key is the
// interpreter's own text, so any text is answered, one with a lone
// surrogate too.
bool check_symbol(nb::handle exchange, nb::handle symbol) {
    for (nb::handle v : {exchange, symbol})
        if (!PyUnicode_Check(v.ptr()))
            kc::raise_type_error(std::string("check_symbol() argument must be str, not ") + kc::tp_name_of(v));
    nb::object holder = nb::module_::import_("kestrel.product.overseasinstrument").attr("OverseasInstruments");
    nb::object catalog = holder.attr("OverseasInstruments");
    nb::object key = nb::steal(PyUnicode_FromFormat("%U|%U", exchange.ptr(), symbol.ptr()));
    if (!key.is_valid()) throw nb::python_error();
    int found = PySequence_Contains(catalog.ptr(), key.ptr());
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
    nb::object parse_float_fn = nb::cpp_function(&parse_float, nb::arg("text"),
        "Number of a text field as a float; an empty field is 0.0.");
    nb::object parse_number_fn = nb::cpp_function(&parse_number, nb::arg("text"),
        "Number of a text field as an int; an empty field is 0.");
    ns["parse_float"] = staticmethod(parse_float_fn);
    ns["parse_number"] = staticmethod(parse_number_fn);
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
    // The marker by which the record modules know these two functions.
    static kc::numbers::Platform platform{{parse_float_fn.release().ptr(), parse_number_fn.release().ptr()}};
    nb::object marker = nb::steal(PyCapsule_New(&platform, kc::numbers::platform_capsule, nullptr));
    if (!marker.is_valid()) throw nb::python_error();
    m.attr("_platform") = marker;
    m.attr("__all__") = nb::make_tuple("Common");
}
