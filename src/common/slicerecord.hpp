// Building a quote record straight from the bytes of its fields.
//
// The usual way to build a real-time record is to make every field of the
// package a str, put them in a list and call the record class, whose
// constructor converts each entry.  For the common package that is mostly
// wasted work: a number field becomes a str only to be read back.  A record
// module therefore also offers each of its classes a second constructor that
// reads the fields from their byte slices: a number is read from its bytes
// into its int or float, only text fields become str, and the values are
// stored by the class's store function (common/recordcall.hpp), with no
// field list and no call of the constructor.
//
// The two ways give the same record.  The slice constructor is only taken
// while nothing can tell them apart, and declines (the caller then takes the
// usual way, which gives the usual values and errors) otherwise:
//  - the class is the record module's own and still plain: its `__new__`,
//    `__init__` and `__setattr__` are those the module gave it (a replaced
//    class, a subclass or a replaced method takes the usual way);
//  - a contract given as field texts (see Contract) is one whose object
//    would hold exactly those texts;
//  - every `Common` function the record needs is still the platform's own
//    (common/fieldconv.hpp decides, as for the usual way);
//  - every field is present, and every number field a plain decimal
//    text or empty (which the platform's readers take as 0): anything else,
//    malformed fields included, is left to the usual way, so that it is
//    reported exactly as before.
// Declining costs the fields read so far, never a visible effect: the
// instance is dropped before anyone sees it.
//
// The record module publishes its slice constructors in a capsule
// (`_slices`); a feed module reads it once at load and compares the class it
// finds in its own namespace with the module's classes by identity.
#pragma once

#include "common/fieldconv.hpp"
#include "common/recordcall.hpp"
#include "common/records.hpp"

#include <cstring>

namespace kc::slices {

// One field: `n` bytes at `p`, valid UTF-8.
struct Slice {
    const char* p;
    size_t n;
};

// Thrown by a slice constructor that must leave the record to the usual way.
struct Decline {};

// The contract of a record that takes one: the contract object, or, where
// the feed knows that object would hold exactly the texts of some fields
// (its attribute `names[i]` the text of `f[i]`), those fields, so that the
// object need not be made.
struct Contract {
    PyObject* object = nullptr;
    PyObject* const* names = nullptr;  // interned
    const Slice* f = nullptr;
    size_t n = 0;
};

// Fills `self` from `n` field slices (and the contract, for records that
// take one); throws Decline, or nb::python_error on a failure of the
// interpreter.
using SliceInit = void (*)(const RecordSpec&, PyObject* self, const Contract& contract, const Slice* f, size_t n);

struct Entry {
    PyObject* cls;  // the module's own class, for identity only
    const RecordSpec* spec;
    SliceInit init;
};

// What a record module publishes.  Plain data only, so that two extension
// modules agree on it.
inline constexpr size_t MAX_ENTRIES = 32;
inline constexpr const char* capsule_name = "kestrel.quote._slices";

struct Table {
    Entry entries[MAX_ENTRIES];
    size_t count;
    // Builds a record of `e`'s class: a new reference, or nullptr with no
    // error set when the usual way must be taken.
    PyObject* (*build)(const Entry& e, const Contract& contract, const Slice* f, size_t n);
};

// ---------------------------------------------------------------------------
// Record module side

inline bool plain_class(PyTypeObject* tp) {
    return tp->tp_init == &recordcall::direct_tp_init && tp->tp_new == PyBaseObject_Type.tp_new &&
           tp->tp_setattro == &PyObject_GenericSetAttr;
}

inline PyObject* build(const Entry& e, const Contract& contract, const Slice* f, size_t n) {
    auto* tp = (PyTypeObject*)e.cls;
    if (!plain_class(tp)) return nullptr;
    static PyObject* no_args = PyTuple_New(0);
    PyObject* self = tp->tp_new(tp, no_args, nullptr);
    if (!self) {
        PyErr_Clear();
        return nullptr;
    }
    try {
        e.init(*e.spec, self, contract, f, n);
        return self;
    } catch (...) {
        // Declined, or failed: the usual way gives the outcome.
        Py_DECREF(self);
        PyErr_Clear();
        return nullptr;
    }
}

inline Table& table() {
    static Table t{{}, 0, &build};
    return t;
}

// Publishes the slice constructor `init` of `spec`'s class in module `m`.
inline void publish(nb::module_& m, const RecordSpec& spec, SliceInit init) {
    Table& t = table();
    if (t.count == MAX_ENTRIES) throw std::logic_error("too many record classes for the slice table");
    t.entries[t.count++] = {spec.cls.ptr(), &spec, init};
    if (!nb::hasattr(m, "_slices")) {
        PyObject* cap = PyCapsule_New(&t, capsule_name, nullptr);
        if (!cap) throw nb::python_error();
        nb::setattr(m, "_slices", nb::steal(cap));
    }
}

// Reads the fields of one record from slices.
class Reader {
public:
    Reader(const Slice* f, size_t n, const Contract& contract, fields::Converter& cv)
        : f_(f), n_(n), contract_(contract), cv_(cv) {}

    size_t size() const { return n_; }

    // The field `i` converted as `conv`: a new reference.
    PyObject* value(fields::Conv conv, size_t i) {
        if (i >= n_) throw Decline();
        return convert(conv, f_[i]);
    }

    // The slice `s` converted as `conv`: a new reference.
    PyObject* convert(fields::Conv conv, Slice s) {
        switch (conv) {
            case fields::Conv::text: return text(s);
            case fields::Conv::common_float:
                if (!platform(0)) throw Decline();
                if (s.n == 0) return checked(PyFloat_FromDouble(0.0));
                return real(s);
            case fields::Conv::common_number:
                if (!platform(1)) throw Decline();
                if (s.n == 0) return checked(PyLong_FromLong(0));
                return integer(s);
            case fields::Conv::builtin_int: return integer(s);
            default: return real(s);
        }
    }

    // The field `i` as a platform number, for a count: Decline unless plain.
    long long count(size_t i) {
        if (i >= n_) throw Decline();
        if (!platform(1)) throw Decline();
        const Slice s = f_[i];
        if (s.n == 0) return 0;
        long long x;
        if (!numbers::plain_int(s.p, (Py_ssize_t)s.n, x)) throw Decline();
        return x;
    }

    // The attribute `key` of the contract, converted as `conv` the usual way.
    PyObject* from_contract(fields::Conv conv, PyObject* key) {
        if (!contract_.object) {
            for (size_t i = 0; i < contract_.n; ++i)
                if (contract_.names[i] == key) return convert(conv, contract_.f[i]);
            throw Decline();
        }
        if (conv == fields::Conv::common_float && !platform(0)) throw Decline();
        if (conv == fields::Conv::common_number && !platform(1)) throw Decline();
        PyObject* v = PyObject_GetAttr(contract_.object, key);
        if (!v) throw nb::python_error();
        PyObject* r = nullptr;
        try {
            r = cv_.convert(conv, v);
        } catch (...) {
            Py_DECREF(v);
            throw;
        }
        Py_DECREF(v);
        return r;
    }

private:
    // Whether `Common`'s reader `which` is the platform's own, asked once.
    bool platform(int which) {
        if (!asked_[which]) {
            own_[which] = cv_.is_platform(which);
            asked_[which] = true;
        }
        return own_[which];
    }

    static PyObject* checked(PyObject* o) {
        if (!o) throw nb::python_error();
        return o;
    }
    // The same str the feeds make for a field: an ASCII field copied into
    // a compact ASCII str, any other decoded as UTF-8 (the feeds have
    // checked the whole body).
    static PyObject* text(Slice s) {
        if (s.n <= 1) return checked(PyUnicode_FromStringAndSize(s.p, (Py_ssize_t)s.n));
        for (size_t i = 0; i < s.n; ++i)
            if ((unsigned char)s.p[i] >= 0x80) return checked(PyUnicode_DecodeUTF8(s.p, (Py_ssize_t)s.n, "strict"));
        PyObject* o = checked(PyUnicode_New((Py_ssize_t)s.n, 127));
        std::memcpy(PyUnicode_DATA(o), s.p, s.n);
        return o;
    }
    static PyObject* real(Slice s) {
        double d;
        if (!numbers::plain_float(s.p, (Py_ssize_t)s.n, d)) throw Decline();
        return checked(PyFloat_FromDouble(d));
    }
    static PyObject* integer(Slice s) {
        long long x;
        if (!numbers::plain_int(s.p, (Py_ssize_t)s.n, x)) throw Decline();
        return checked(PyLong_FromLongLong(x));
    }

    const Slice* f_;
    size_t n_;
    const Contract& contract_;
    fields::Converter& cv_;
    bool asked_[2] = {}, own_[2] = {};
};

// ---------------------------------------------------------------------------
// Feed module side

class Builders {
public:
    // Reads the table of record module `module` (imported if needed).
    void load(const char* module) {
        nb::object m = nb::module_::import_(module);
        nb::object cap = nb::getattr(m, "_slices");
        table_ = (const Table*)PyCapsule_GetPointer(cap.ptr(), capsule_name);
        if (!table_) throw nb::python_error();
    }

    // A new record of `cls` built from the slices, or nullptr (no error set)
    // when `cls` is not one of the module's own classes or the slice
    // constructor declined: the caller then builds it the usual way.
    PyObject* build(PyObject* cls, const Contract& contract, const Slice* f, size_t n) const {
        if (!table_) return nullptr;
        for (size_t i = 0; i < table_->count; ++i)
            if (table_->entries[i].cls == cls) return table_->build(table_->entries[i], contract, f, n);
        return nullptr;
    }

private:
    const Table* table_ = nullptr;
};

// Cuts `p[0, n)` at every `sep` into `out` (at most `cap` slices); false when
// there are more fields than that.  Fields are short: a byte loop beats a
// search call per field.
inline bool cut(const char* p, size_t n, char sep, Slice* out, size_t cap, size_t& count) {
    count = 0;
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != sep) continue;
        if (count + 1 == cap) return false;
        out[count++] = {p + start, i - start};
        start = i + 1;
    }
    out[count++] = {p + start, n - start};
    return true;
}

}  // namespace kc::slices
