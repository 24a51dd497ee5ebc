// Quote records built from the text fields of one package.
//
// A quote record class is a record class (common/records.hpp) whose
// constructor takes a field list, exactly a `list`, and fills each field from
// one entry of it, converted as a column table says.  The tables live in the
// module that defines the classes; one generic constructor serves them all.
//
// Conversions:
//   text           the entry itself
//   common_float   Common.parse_float(entry)
//   common_number  Common.parse_number(entry)
//   builtin_int    int(entry)
//   builtin_float  float(entry)
// `Common` is looked up in the module's own namespace when a construction
// first needs it, so an application or a test may replace it there (or
// replace its functions) between constructions.
//
// Quote records are built for every real-time package, so this path avoids
// per-call lookups beyond that one.
#pragma once

#include "common/records.hpp"

#include <charconv>
#include <cstdint>
#include <iterator>

namespace kc::quote {

enum class Conv : uint8_t { text, common_float, common_number, builtin_int, builtin_float };

// One field: its name, its declared type as text, where its value comes
// from and how it is converted.  `entry` indexes the field list; a negative
// entry takes the attribute of the same name from the constructor's
// `contract` argument instead.
struct Col {
    const char* name;
    const char* annotation;
    int entry;
    Conv conv;
};
inline constexpr int from_contract = -1;

// ---------------------------------------------------------------------------
// Module state: where `Common` is looked up.

struct Names {
    PyObject* globals = nullptr;  // the module's namespace, lives as long as the module
    PyObject* common = nullptr;
    PyObject* parse_float = nullptr;
    PyObject* parse_number = nullptr;
};
inline Names& names() {
    static Names n;
    return n;
}

inline PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;  // kept for the life of the process
}

// Called once in NB_MODULE, before any record can be built.
inline void bind_module(nb::module_& m) {
    Names& n = names();
    n.globals = PyModule_GetDict(m.ptr());
    Py_INCREF(n.globals);
    n.common = interned("Common");
    n.parse_float = interned("parse_float");
    n.parse_number = interned("parse_number");
}

[[noreturn]] inline void raise() { throw nb::python_error(); }

// ---------------------------------------------------------------------------
// The interpreter's int() and float(), with a shortcut for the plain decimal
// texts that the quote channels send.  The shortcut gives exactly what the
// interpreter gives; anything else goes to the interpreter itself, with its
// own errors.

inline PyObject* builtin_int(PyObject* v) {
    if (PyUnicode_CheckExact(v) && PyUnicode_IS_COMPACT_ASCII(v)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        const char* p = (const char*)PyUnicode_DATA(v);
        if (n > 0 && n <= 18) {
            Py_ssize_t i = (p[0] == '-' || p[0] == '+') ? 1 : 0;
            if (i < n) {
                long long x = 0;
                Py_ssize_t j = i;
                for (; j < n && p[j] >= '0' && p[j] <= '9'; ++j) x = x * 10 + (p[j] - '0');
                if (j == n) return PyLong_FromLongLong(p[0] == '-' ? -x : x);
            }
        }
    }
    return PyNumber_Long(v);
}

// Parses [sign] digits [. digits] (at least one digit) into `out`.
inline bool plain_decimal(const char* p, Py_ssize_t n, double& out) {
    Py_ssize_t i = (n > 0 && (p[0] == '-' || p[0] == '+')) ? 1 : 0;
    int digits = 0, dots = 0;
    for (Py_ssize_t j = i; j < n; ++j) {
        if (p[j] >= '0' && p[j] <= '9') ++digits;
        else if (p[j] == '.' && ++dots == 1) continue;
        else return false;
    }
    if (digits == 0) return false;
    double d = 0;
    auto r = std::from_chars(p + i, p + n, d, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != p + n) return false;
    out = (p[0] == '-') ? -d : d;
    return true;
}

inline PyObject* builtin_float(PyObject* v) {
    if (PyUnicode_CheckExact(v) && PyUnicode_IS_COMPACT_ASCII(v)) {
        double d;
        if (plain_decimal((const char*)PyUnicode_DATA(v), PyUnicode_GET_LENGTH(v), d))
            return PyFloat_FromDouble(d);
    }
    return PyNumber_Float(v);
}

// ---------------------------------------------------------------------------
// One construction's view of `Common`: looked up at the first conversion that
// needs it, its functions fetched at their first use.

class Converter {
public:
    Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() {
        Py_XDECREF(common_);
        Py_XDECREF(parse_float_);
        Py_XDECREF(parse_number_);
    }

    // Returns a new reference to the converted value; throws on failure.
    PyObject* convert(Conv conv, PyObject* v) {
        PyObject* r;
        switch (conv) {
            case Conv::text: Py_INCREF(v); return v;
            case Conv::common_float: r = call(parse_float_, names().parse_float, v); break;
            case Conv::common_number: r = call(parse_number_, names().parse_number, v); break;
            case Conv::builtin_int: r = builtin_int(v); break;
            default: r = builtin_float(v); break;
        }
        if (!r) raise();
        return r;
    }

private:
    PyObject* call(PyObject*& fn, PyObject* key, PyObject* v) {
        if (!fn) {
            if (!common_) {
                common_ = PyDict_GetItemWithError(names().globals, names().common);
                if (!common_) {
                    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'Common' is not defined");
                    raise();
                }
                Py_INCREF(common_);
            }
            fn = PyObject_GetAttr(common_, key);
            if (!fn) raise();
        }
        return PyObject_Vectorcall(fn, &v, 1, nullptr);
    }

    PyObject* common_ = nullptr;
    PyObject* parse_float_ = nullptr;
    PyObject* parse_number_ = nullptr;
};

// ---------------------------------------------------------------------------
// Field list access

// A new reference to entry `i` of the list `data`; IndexError past its end,
// as the interpreter reports it.  The list may change under a replaced
// `Common`, so its size is read at every access.
inline PyObject* entry(PyObject* data, Py_ssize_t i) {
    if (i >= PyList_GET_SIZE(data)) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        raise();
    }
    PyObject* v = PyList_GET_ITEM(data, i);
    Py_INCREF(v);
    return v;
}

// Converts field `i` (column `c`) from `data` or `contract` and sets it on `self`.
inline void fill(const RecordSpec& s, PyObject* self, size_t i, const Col& c, PyObject* data,
                 PyObject* contract, Converter& cv) {
    PyObject* v = c.entry == from_contract ? PyObject_GetAttr(contract, s.keys[i].ptr()) : entry(data, c.entry);
    if (!v) raise();
    PyObject* r;
    try {
        r = cv.convert(c.conv, v);
    } catch (...) {
        Py_DECREF(v);
        throw;
    }
    Py_DECREF(v);
    s.set_steal(self, i, r);
}

// Fills every column of `cols`, in order, into fields first..first+n.
template <size_t N>
void fill_all(const RecordSpec& s, PyObject* self, const Col (&cols)[N], PyObject* data,
              PyObject* contract, Converter& cv, size_t first = 0) {
    for (size_t i = 0; i < N; ++i) fill(s, self, first + i, cols[i], data, contract, cv);
}

// ---------------------------------------------------------------------------
// Constructors and classes

// __init__(self, data): `data` exactly a list, then every column in order.
template <const auto& Cols>
void list_init(const RecordSpec& s, PyObject* self, PyObject* const* argv) {
    require_exact(argv[0], &PyList_Type, "data");
    Converter cv;
    fill_all(s, self, Cols, argv[0], nullptr, cv);
}

// __init__(self, contract, data): `data` exactly a list, then every column
// in order, the contract's columns among them.
template <const auto& Cols>
void contract_init(const RecordSpec& s, PyObject* self, PyObject* const* argv) {
    require_exact(argv[1], &PyList_Type, "data");
    Converter cv;
    fill_all(s, self, Cols, argv[1], argv[0], cv);
}

// Adds the fields `cols` (names and annotations, in order) to the record
// class of `spec`.
template <size_t N>
void add_fields(RecordSpec& spec, const Col (&cols)[N]) {
    nb::dict ann = nb::borrow<nb::dict>(spec.cls.attr("__annotations__"));
    for (const Col& c : cols) {
        PyObject* k = interned(c.name);
        spec.keys.push_back(nb::steal<nb::str>(k));
        ann[spec.keys.back()] = nb::str(c.annotation);
    }
}

// A record class `name` built from a field list by `init` (list_init or
// contract_init of the same table), with the fields of `Cols` followed by
// `extra` (fields that `init` sets itself).  With `as_dataclass` the class
// then becomes a dataclass (repr, equality, no hash), keeping this __init__.
template <const auto& Cols>
RecordSpec& quote_record(nb::module_& m, const char* name, const char* doc, RecordInit init,
                         std::initializer_list<const char*> params = {"data"},
                         std::initializer_list<Field> extra = {}, bool as_dataclass = false) {
    RecordSpec& spec = record_class(m, name, doc, {}, init, params);
    add_fields(spec, Cols);
    nb::dict ann = nb::borrow<nb::dict>(spec.cls.attr("__annotations__"));
    for (const Field& f : extra) {
        spec.keys.push_back(nb::steal<nb::str>(interned(f.name)));
        ann[spec.keys.back()] = nb::str(f.annotation);
    }
    if (as_dataclass) {
        detail::ensure_in_sys_modules(m);
        spec.cls = nb::module_::import_("dataclasses").attr("dataclass")(spec.cls);
        nb::setattr(m, name, spec.cls);
    }
    return spec;
}

// The docstring form of a query result class: its title on a line of its own.
inline std::string titled(const char* title) { return std::string("\n    ") + title + "\n    "; }

// A query result dataclass `name` with `ok`, `error` and `data` (annotated
// with the record class's name).
inline void response_class(nb::module_& m, const char* name, const char* record, const std::string& doc) {
    result_class(m, name, doc.c_str(), {{"ok", "bool"}, {"error", "str"}, {"data", record}});
}

}  // namespace kc::quote
