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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
// Plain decimal texts, the form in which the quote channels send numbers.
// The shortcuts below read exactly these and give exactly what the
// interpreter's int() and float() (and so any sound number parser) give for
// them; every other text or object goes the long way.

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

// The interpreter's int() and float() of one object.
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
// Module state: where `Common` is looked up, and which functions are the
// platform's own parse functions.

struct Names {
    PyObject* globals = nullptr;  // the module's namespace, lives as long as the module
    PyObject* common = nullptr;   // interned names
    PyObject* parse[2] = {};      // "parse_float", "parse_number"
    // The last function tested by is_platform, kept alive so that its
    // identity stays valid, and the outcome.
    PyObject* tested_fn[2] = {};
    bool tested_stock[2] = {};
    // What the last construction found, reused while `Common` is the same
    // class and unchanged since (its version tag moves on every change).
    PyObject* seen_common = nullptr;
    unsigned int seen_tag = 0;
    PyObject* seen_fn[2] = {};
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

[[noreturn]] inline void raise() { throw nb::python_error(); }

// Called once in NB_MODULE, after the star import of the common utilities.
inline void bind_module(nb::module_& m) {
    Names& n = names();
    n.globals = PyModule_GetDict(m.ptr());
    Py_INCREF(n.globals);
    n.common = interned("Common");
    n.parse[0] = interned("parse_float");
    n.parse[1] = interned("parse_number");
}

// Whether `fn` is the platform's own parse_float (which 0) or parse_number
// (which 1): a native function of the package carrying that function's
// description.  Whatever `Common` holds when a record module is loaded may
// already be a replacement, so that is no proof.  A function that is not
// recognised is always called (so a reworded description costs only speed).
inline bool is_platform(Names& n, int which, PyObject* fn) {
    if (fn == n.tested_fn[which]) return n.tested_stock[which];
    static const char* const described[2] = {"Number of a text field as a float; an empty field is 0.0.",
                                             "Number of a text field as an int; an empty field is 0."};
    bool stock = false;
    if (std::string_view(Py_TYPE(fn)->tp_name) == "nanobind.nb_func") {
        PyObject* doc = PyObject_GetAttrString(fn, "__doc__");
        Py_ssize_t size = 0;
        const char* text = doc && PyUnicode_Check(doc) ? PyUnicode_AsUTF8AndSize(doc, &size) : nullptr;
        if (!text) PyErr_Clear();
        std::string_view want(described[which]);
        stock = text && std::string_view(text, size).size() >= want.size() &&
                std::string_view(text, size).substr(size - want.size()) == want;
        Py_XDECREF(doc);
    }
    Py_XSETREF(n.tested_fn[which], Py_NewRef(fn));
    n.tested_stock[which] = stock;
    return stock;
}

// ---------------------------------------------------------------------------
// One construction's view of `Common`

// The version tag of `o` when it is a plain class (made by `type`, so that
// its attributes are all its own and its bases') whose tag is valid, else 0.
inline unsigned int version_of(PyObject* o) {
    if (Py_TYPE(o) != &PyType_Type) return 0;
    PyTypeObject* t = (PyTypeObject*)o;
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return t->tp_version_tag;
}

// `Common` is looked up in the module's namespace at the first conversion
// of a construction that needs it, each function fetched at its first use
// (an unchanged class gives what it gave the last construction).  While a
// function is still the platform's own, plain decimal texts are read here
// (the platform reads them the same way); anything else, and any replaced
// function, is called.

class Converter {
public:
    Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() {
        Py_XDECREF(common_);
        Py_XDECREF(fn_[0]);
        Py_XDECREF(fn_[1]);
    }

    // Returns a new reference to the converted value; throws on failure.
    PyObject* convert(Conv conv, PyObject* v) {
        PyObject* r;
        switch (conv) {
            case Conv::text: Py_INCREF(v); return v;
            case Conv::common_float: r = common_call(0, v); break;
            case Conv::common_number: r = common_call(1, v); break;
            case Conv::builtin_int: r = builtin_int(v); break;
            default: r = builtin_float(v); break;
        }
        if (!r) raise();
        return r;
    }

private:
    PyObject* common_call(int which, PyObject* v) {
        if (!fn_[which]) fetch(which);
        const char* p;
        Py_ssize_t n;
        if (stock_[which] && ascii_of(v, p, n)) {
            if (which == 0) {
                double d;
                if (plain_float(p, n, d)) return PyFloat_FromDouble(d);
            } else {
                long long x;
                if (plain_int(p, n, x)) return PyLong_FromLongLong(x);
            }
        }
        return PyObject_Vectorcall(fn_[which], &v, 1, nullptr);
    }

    void fetch(int which) {
        Names& n = names();
        if (!common_) {
            common_ = PyDict_GetItemWithError(n.globals, n.common);
            if (!common_) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'Common' is not defined");
                raise();
            }
            Py_INCREF(common_);
        }
        unsigned int tag = version_of(common_);
        if (tag && common_ == n.seen_common && tag == n.seen_tag && n.seen_fn[which]) {
            fn_[which] = Py_NewRef(n.seen_fn[which]);
        } else {
            fn_[which] = PyObject_GetAttr(common_, n.parse[which]);
            if (!fn_[which]) raise();
            remember(n, which);
        }
        stock_[which] = is_platform(n, which, fn_[which]);
    }

    void remember(Names& n, int which) {
        unsigned int tag = version_of(common_);  // the lookup has just validated it
        if (!tag) return;
        if (common_ != n.seen_common || tag != n.seen_tag) {
            Py_XSETREF(n.seen_common, Py_NewRef(common_));
            n.seen_tag = tag;
            Py_CLEAR(n.seen_fn[0]);
            Py_CLEAR(n.seen_fn[1]);
        }
        Py_XSETREF(n.seen_fn[which], Py_NewRef(fn_[which]));
    }

    PyObject* common_ = nullptr;
    PyObject* fn_[2] = {};
    bool stock_[2] = {};
};

// ---------------------------------------------------------------------------
// Field list access and field setting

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

// The values of a record under construction, converted in declared order
// and then stored on the record in one go by its class's store function.
// The store function is generated once per class; its attribute stores are
// the interpreter's own, so a record's fields land in its __dict__ in
// declared order exactly as assignments in a Python __init__ would (a
// subclass's own __setattr__ included), at the interpreter's best speed.
inline constexpr size_t max_fields = 32;

class Values {
public:
    explicit Values(PyObject* self) { v_[0] = self; }
    Values(const Values&) = delete;
    Values& operator=(const Values&) = delete;
    ~Values() {
        for (size_t i = 1; i <= n_; ++i) Py_DECREF(v_[i]);
    }

    // Appends the next field's value, a new reference.
    void push(PyObject* value) { v_[++n_] = value; }

    void store(PyObject* fn) {
        PyObject* r = PyObject_Vectorcall(fn, v_, n_ + 1, nullptr);
        if (!r) raise();
        Py_DECREF(r);
    }

private:
    PyObject* v_[max_fields + 1];
    size_t n_ = 0;
};

// Store functions by record class, filled at module load.
struct Store {
    const RecordSpec* spec;
    PyObject* fn;
};
inline std::vector<Store>& stores() {
    static std::vector<Store> s;
    return s;
}

inline PyObject* store_of(const RecordSpec& s) {
    for (const Store& st : stores())
        if (st.spec == &s) return st.fn;
    throw std::logic_error("record class without a store function");
}

// Generates `_store(self, v0, v1, ...)` setting each field of `spec` in
// declared order.  The names are the module's own identifiers.
inline void add_store(const RecordSpec& spec) {
    if (spec.keys.size() > max_fields) throw std::logic_error("too many fields for a quote record");
    std::string args, body;
    for (size_t i = 0; i < spec.keys.size(); ++i) {
        std::string v = "v" + std::to_string(i);
        args += ", " + v;
        body += "    self." + nb::cast<std::string>(spec.keys[i]) + " = " + v + "\n";
    }
    std::string src = "def _store(self" + args + "):\n" + body;
    nb::dict ns;
    ns["__builtins__"] = nb::module_::import_("builtins");
    PyObject* r = PyRun_String(src.c_str(), Py_file_input, ns.ptr(), ns.ptr());
    if (!r) raise();
    Py_DECREF(r);
    stores().push_back({&spec, nb::object(ns["_store"]).release().ptr()});  // lives as long as the class
}

// Converts column `c` from `data` or `contract` into the next value.
inline void fill(Values& out, const Col& c, PyObject* data, PyObject* contract, Converter& cv, PyObject* key) {
    PyObject* v = c.entry == from_contract ? PyObject_GetAttr(contract, key) : entry(data, c.entry);
    if (!v) raise();
    PyObject* r = nullptr;
    try {
        r = cv.convert(c.conv, v);
    } catch (...) {
        Py_DECREF(v);
        throw;
    }
    Py_DECREF(v);
    out.push(r);
}

// Converts every column of `cols`, in order.
template <size_t N>
void fill_all(const RecordSpec& s, Values& out, const Col (&cols)[N], PyObject* data, PyObject* contract,
              Converter& cv) {
    for (size_t i = 0; i < N; ++i) fill(out, cols[i], data, contract, cv, s.keys[i].ptr());
}

// ---------------------------------------------------------------------------
// Constructors and classes

// __init__(self, data): `data` exactly a list, then every column in order.
template <const auto& Cols>
void list_init(const RecordSpec& s, PyObject* self, PyObject* const* argv) {
    require_exact(argv[0], &PyList_Type, "data");
    Values vals(self);
    Converter cv;
    fill_all(s, vals, Cols, argv[0], nullptr, cv);
    vals.store(store_of(s));
}

// __init__(self, contract, data): `data` exactly a list, then every column
// in order, the contract's columns among them.
template <const auto& Cols>
void contract_init(const RecordSpec& s, PyObject* self, PyObject* const* argv) {
    require_exact(argv[1], &PyList_Type, "data");
    Values vals(self);
    Converter cv;
    fill_all(s, vals, Cols, argv[1], argv[0], cv);
    vals.store(store_of(s));
}

// Construction is the hot path, so calling a record class goes straight to
// the record constructor: the class gets a vector call that makes the
// instance and runs its __init__ on the arguments as given, and an init slot
// that runs it without looking `__init__` up each time.  The outcome is the
// interpreter's own; a class whose `__new__` or `__init__` was replaced
// afterwards takes the interpreter's usual path, and so do subclasses.
inline int direct_tp_init(PyObject* self, PyObject* args, PyObject* kwds) {
    nb::object r;
    if (kwds && PyDict_GET_SIZE(kwds) != 0) {
        // Keywords: let the descriptor bind them.
        nb::object init = nb::steal(PyObject_GetAttrString((PyObject*)Py_TYPE(self), "__init__"));
        if (!init.is_valid()) return -1;
        nb::object bound_args = nb::steal(PySequence_Concat(nb::make_tuple(nb::handle(self)).ptr(), args));
        if (!bound_args.is_valid()) return -1;
        r = nb::steal(PyObject_Call(init.ptr(), bound_args.ptr(), kwds));
    } else {
        r = nb::steal(detail::record_init(self, Py_TYPE(self), &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                                          nullptr));
    }
    return r.is_valid() ? 0 : -1;
}

inline PyObject* direct_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyTypeObject* tp = (PyTypeObject*)callable;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (tp->tp_init != &direct_tp_init || tp->tp_new != PyBaseObject_Type.tp_new) {
        nb::object tuple = nb::steal(PyTuple_New(nargs));
        if (!tuple.is_valid()) return nullptr;
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.ptr(), i, Py_NewRef(args[i]));
        nb::object kwargs;
        if (kwnames) {
            kwargs = nb::steal(PyDict_New());
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
                if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) != 0) return nullptr;
        }
        return PyType_Type.tp_call(callable, tuple.ptr(), kwargs.ptr());
    }
    static PyObject* no_args = PyTuple_New(0);
    nb::object self = nb::steal(tp->tp_new(tp, no_args, nullptr));
    if (!self.is_valid()) return nullptr;
    nb::object r = nb::steal(detail::record_init(self.ptr(), tp, args, nargs, kwnames));
    return r.is_valid() ? self.release().ptr() : nullptr;
}

inline void direct_init(RecordSpec& spec) {
    auto* tp = (PyTypeObject*)spec.cls.ptr();
    tp->tp_init = &direct_tp_init;
    tp->tp_vectorcall = &direct_call;
}

// The declared signature of a record's constructor, for inspect and typing:
// a Python `__init__` whose `__signature__` and `__annotations__` give the
// parameters with their declared types as text (a field list is a `list`, a
// contract an `FContract`) and that hands its arguments, as given, to the C++
// constructor.  Calling the class itself skips it (direct_init); calls of
// `__init__` by name, from subclasses and after `__init__` was replaced and
// put back go through it.  Either way the arguments are bound by the one C++
// binder, so every path raises the same errors with the same texts.
inline void declare_init(nb::module_& m, RecordSpec& spec, const char* name) {
    std::string params;
    for (const std::string& p : spec.params)
        params += ", " + p + ": '" + (p == "contract" ? "FContract" : "list") + "'";
    std::string src = "def _declared(self" + params + "): pass\n"
                      "def _make(_init):\n"
                      "    def __init__(self, /, *args, **kwargs):\n"
                      "        _init(self, *args, **kwargs)\n"
                      "    return __init__\n";
    nb::dict ns;
    ns["__builtins__"] = nb::module_::import_("builtins");
    PyObject* r = PyRun_String(src.c_str(), Py_file_input, ns.ptr(), ns.ptr());
    if (!r) raise();
    Py_DECREF(r);
    nb::object made = nb::object(ns["_make"])(spec.cls.attr("__dict__")["__init__"]);
    // The same function with the module's namespace as its globals, so that
    // its annotations resolve there.
    nb::object init = nb::module_::import_("types").attr("FunctionType")(
        made.attr("__code__"), nb::handle(PyModule_GetDict(m.ptr())), "__init__", nb::none(),
        made.attr("__closure__"));
    nb::object declared = ns["_declared"];
    init.attr("__annotations__") = declared.attr("__annotations__");
    init.attr("__signature__") = nb::module_::import_("inspect").attr("signature")(declared);
    init.attr("__qualname__") = std::string(name) + ".__init__";
    nb::setattr(spec.cls, "__init__", init);
}

// A record class `name` whose __init__ runs `Init` (list_init or
// contract_init of `Cols`, or a function of the module's own that starts
// with the same columns), with the fields of `Cols` followed by `extra`
// (fields that `Init` sets itself).  With `as_dataclass` the class then
// becomes a dataclass (repr, equality, no hash), keeping this __init__.
template <const auto& Cols, RecordInit Init>
RecordSpec& quote_record(nb::module_& m, const char* name, const char* doc,
                         std::initializer_list<const char*> params = {"data"},
                         std::initializer_list<Field> extra = {}, bool as_dataclass = false) {
    RecordSpec& spec = record_class(m, name, doc, {}, Init, params);
    declare_init(m, spec, name);
    nb::dict ann = nb::borrow<nb::dict>(spec.cls.attr("__annotations__"));
    auto add = [&](const char* field, const char* annotation) {
        spec.keys.push_back(nb::steal<nb::str>(interned(field)));
        ann[spec.keys.back()] = nb::str(annotation);
    };
    for (const Col& c : Cols) add(c.name, c.annotation);
    for (const Field& f : extra) add(f.name, f.annotation);

    if (as_dataclass) {
        detail::ensure_in_sys_modules(m);
        spec.cls = nb::module_::import_("dataclasses").attr("dataclass")(spec.cls);
        nb::setattr(m, name, spec.cls);
    }
    add_store(spec);
    direct_init(spec);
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
