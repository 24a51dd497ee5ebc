// Converting the text fields of a record through its module's `Common`.
//
// A record field is converted in one of these ways:
//   text           the entry itself
//   common_float   Common.parse_float(entry)
//   common_number  Common.parse_number(entry)
//   builtin_int    int(entry)
//   builtin_float  float(entry)
// `Common` is looked up in the record module's own namespace when a
// construction first needs it, so an application or a test may replace it
// there (or replace its functions) between constructions.  While a function
// is still the platform's own (common/numbers.hpp), its code is run here
// directly rather than called through the interpreter: the same code, so the
// same outcome, without the call.
//
// Records are built for every real-time package, so this path avoids
// per-call lookups beyond that one.
#pragma once

#include "common/numbers.hpp"

#include <cstdint>

namespace kc::fields {

enum class Conv : uint8_t { text, common_float, common_number, builtin_int, builtin_float };

[[noreturn]] inline void raise() { throw nb::python_error(); }

// ---------------------------------------------------------------------------
// Module state: where `Common` is looked up, and what the last construction
// found there.  Each record module (one extension, so one copy of this
// state) binds it when it declares its first record class (bind_module).

struct ModuleState {
    PyObject* globals = nullptr;    // the module's namespace, lives as long as the module
    PyObject* common = nullptr;     // interned "Common"
    PyObject* parse[2] = {};        // interned "parse_float", "parse_number"
    const numbers::Platform* platform = nullptr;  // the platform's own functions
    // What the last construction found, reused while `Common` is the same
    // class and unchanged since (its version tag moves on every change).
    // Nothing here is owned: a class that an application put in and took
    // out again is not kept alive by it (nor is what its functions reach,
    // such as the namespace of the script that defined them, which would
    // outlive the interpreter's teardown).  The class is compared by
    // identity only; only the platform's own functions, which live as long
    // as the process, are remembered.
    const PyObject* seen_common = nullptr;
    unsigned int seen_tag = 0;
    bool seen_platform[2] = {};     // the class gave the platform's function
};
inline ModuleState& state() {
    static ModuleState s;
    return s;
}

inline PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) raise();
    return o;  // kept for the life of the process
}

// Binds the state to module `m`; safe to call once per record class.  Fails
// at load with ImportError, not at the first package, when `Common` is not
// in the module's namespace or kestrel.core.common gives no marker.
inline void bind_module(nb::module_& m) {
    ModuleState& s = state();
    PyObject* globals = PyModule_GetDict(m.ptr());
    if (s.globals == globals) return;
    Py_XSETREF(s.globals, Py_NewRef(globals));
    if (!s.common) {
        s.common = interned("Common");
        s.parse[0] = interned("parse_float");
        s.parse[1] = interned("parse_number");
    }
    s.platform = numbers::platform();
    require_names(m, {"Common"});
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

// `Common` is looked up in the module's namespace at the first conversion of
// a construction that needs it, each function fetched at its first use (an
// unchanged class gives what it gave the last construction).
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
            case Conv::text: return Py_NewRef(v);
            case Conv::common_float: r = common_call(0, v); break;
            case Conv::common_number: r = common_call(1, v); break;
            case Conv::builtin_int: r = numbers::builtin_int(v); break;
            default: r = numbers::builtin_float(v); break;
        }
        if (!r) raise();
        return r;
    }

    // Whether `Common`'s function `which` (0: parse_float, 1: parse_number)
    // is the platform's own; fetches it as a conversion would.
    bool is_platform(int which) {
        if (!fn_[which]) fetch(which);
        return platform_[which];
    }

private:
    PyObject* common_call(int which, PyObject* v) {
        if (!fn_[which]) fetch(which);
        // None never reaches the platform's code: the function's binding
        // refuses it with its own text, so it goes through the call.
        if (platform_[which] && v != Py_None)
            return which == 0 ? numbers::parse_float(v) : numbers::parse_number(v);
        return PyObject_Vectorcall(fn_[which], &v, 1, nullptr);
    }

    void fetch(int which) {
        ModuleState& s = state();
        if (!common_) {
            common_ = PyDict_GetItemWithError(s.globals, s.common);
            if (!common_) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'Common' is not defined");
                raise();
            }
            Py_INCREF(common_);
        }
        unsigned int tag = version_of(common_);
        if (tag && common_ == s.seen_common && tag == s.seen_tag && s.seen_platform[which]) {
            fn_[which] = Py_NewRef(s.platform->fn[which]);
        } else {
            fn_[which] = PyObject_GetAttr(common_, s.parse[which]);
            if (!fn_[which]) raise();
            remember(s, which);
        }
        platform_[which] = fn_[which] == s.platform->fn[which];
    }

    void remember(ModuleState& s, int which) {
        unsigned int tag = version_of(common_);  // the lookup has just validated it
        if (!tag) return;
        if (common_ != s.seen_common || tag != s.seen_tag) {
            s.seen_common = common_;
            s.seen_tag = tag;
            s.seen_platform[0] = s.seen_platform[1] = false;
        }
        s.seen_platform[which] = fn_[which] == s.platform->fn[which];
    }

    PyObject* common_ = nullptr;
    PyObject* fn_[2] = {};
    bool platform_[2] = {};
};

}  // namespace kc::fields
