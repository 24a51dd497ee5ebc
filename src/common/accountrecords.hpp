// Account record classes: one row of the account server's answer.
//
// What an account query answers (margin, positions, open positions) is laid
// out by the account server, not by this library: a row is a JSON object
// whose keys the server chooses and may extend.  An account record is
// therefore a record class (common/records.hpp) with no declared fields
// that keeps every key of its row, in the row's order, as an attribute of
// the same name with the value unconverted, so the application reads the
// server's fields by their own names and a new field reaches it untouched.
//
// The keys are written into the instance's `__dict__` directly, never
// through `setattr`: a row is outside input, and a key such as "__class__"
// or "__dict__" must stay plain data instead of reaching the object's own
// machinery.  A row that is not exactly a dict, or a key that is not a
// text, raises the interpreter's TypeError, which the account clients turn
// into their failure result.
//
// The text form, "Name(key=value, ...)", and equality (same class, same
// fields) follow the instance's `__dict__`.
#pragma once

#include "common/records.hpp"

namespace kc::account {

namespace detail {

inline void row_init(const RecordSpec&, PyObject* self, PyObject* const* argv) {
    PyObject* row = argv[0];
    require_exact(row, &PyDict_Type, "data");
    nb::object fields = nb::steal(PyObject_GenericGetDict(self, nullptr));
    if (!fields.is_valid()) throw nb::python_error();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(row, &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
            raise_type_error("a row's keys must be texts, got " + tp_name_of(key));
        if (PyDict_SetItem(fields.ptr(), key, value) != 0) throw nb::python_error();
    }
}

inline nb::dict fields_of(nb::handle self) {
    nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d.is_valid()) throw nb::python_error();
    return nb::borrow<nb::dict>(d);
}

inline nb::str row_repr(nb::handle self) {
    int rc = Py_ReprEnter(self.ptr());
    if (rc < 0) throw nb::python_error();
    if (rc > 0) return nb::str("...");
    struct Leave {  // a field's repr may raise: leave on every path
        PyObject* o;
        ~Leave() { Py_ReprLeave(o); }
    } leave{self.ptr()};
    std::string out = kc::str(nb::handle((PyObject*)Py_TYPE(self.ptr())).attr("__qualname__")) + "(";
    bool first = true;
    for (auto [key, value] : fields_of(self)) {
        if (!first) out += ", ";
        first = false;
        out += kc::str(key) + "=" + kc::repr(value);
    }
    return text(out + ")");
}

inline nb::object row_eq(nb::handle self, nb::handle other) {
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return nb::borrow(Py_NotImplemented);
    return nb::bool_(fields_of(self).equal(fields_of(other)));
}

}  // namespace detail

// Makes the account record class `name` in module `m`: built from one row,
// its only argument `data`.
inline nb::object row_record(nb::module_& m, const char* name, const char* doc) {
    RecordSpec& spec = record_class(m, name, doc, {}, &detail::row_init);
    nb::object cls = spec.cls;
    nb::setattr(cls, "__repr__", nb::cpp_function(&detail::row_repr, nb::is_method()));
    nb::setattr(cls, "__eq__", nb::cpp_function(&detail::row_eq, nb::is_method(), "other"_a.none()));
    nb::setattr(cls, "__hash__", nb::none());  // fields can change: unhashable, as dataclasses are
    return cls;
}

// A query's result dataclass: `ok`, `error` (a text, or on the exception
// path the exception itself) and `data` (`data` annotation as given; None on
// failure), all three required keywords.
inline nb::object result(nb::module_& m, const char* name, const char* doc, const std::string& data) {
    return result_class(m, name, doc, {{"ok", "bool"}, {"error", "Any"}, {"data", data.c_str()}});
}

// The module set-up every account record module shares: docstring and the
// names its annotations use.
inline void module(nb::module_& m, const char* doc) {
    module_setup(m, doc);
    import_name(m, "typing", "Any");
    import_name(m, "typing", "List");
    import_name(m, "typing", "Optional");
}

}  // namespace kc::account
