// Building a record fast: calling the class, and storing its fields.
//
// Records are built for every real-time package.  Two things make that
// cheap without changing what Python sees:
//  - Calling a record class goes straight to its C++ constructor: the class
//    gets a vector call that makes the instance and runs the constructor on
//    the arguments as given, and an init slot that runs it without looking
//    `__init__` up.  The outcome is the interpreter's own; a class whose
//    `__new__` or `__init__` was replaced afterwards takes the interpreter's
//    usual path, and so do subclasses.
//  - The converted values are stored in one call of a store function
//    generated for the class, `_store(self, v0, v1, ...)`, whose attribute
//    stores are the interpreter's own: a record's fields land in its
//    __dict__ in declared order exactly as assignments in a Python __init__
//    would (a subclass's own __setattr__ included).
#pragma once

#include "common/records.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace kc::recordcall {

// ---------------------------------------------------------------------------
// Values of a record under construction, stored in one go

// `N`, the number of fields, is known where the record's constructor is
// compiled, so the values live on the stack.
template <size_t N>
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

    // Calls the class's store function with self and the values.
    void store(PyObject* fn) {
        PyObject* r = PyObject_Vectorcall(fn, v_, n_ + 1, nullptr);
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    }

private:
    PyObject* v_[N + 1];
    size_t n_ = 0;
};

// Store functions by record class, made at module load.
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

// Generates the store function of `spec`, setting each field in declared
// order.  The names are the module's own identifiers.
inline void add_store(const RecordSpec& spec) {
    std::string args, body;
    for (size_t i = 0; i < spec.keys.size(); ++i) {
        std::string v = std::to_string(i).insert(0, 1, 'v');
        args.append(", ").append(v);
        body.append("    self.").append(nb::cast<std::string>(spec.keys[i])).append(" = ").append(v).append("\n");
    }
    std::string src = "def _store(self" + args + "):\n" + (body.empty() ? "    pass\n" : body);
    nb::dict ns;
    ns["__builtins__"] = nb::module_::import_("builtins");
    PyObject* r = PyRun_String(src.c_str(), Py_file_input, ns.ptr(), ns.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
    stores().push_back({&spec, nb::object(ns["_store"]).release().ptr()});  // lives as long as the class
}

// ---------------------------------------------------------------------------
// Calling the class

inline int direct_tp_init(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!kwds || PyDict_GET_SIZE(kwds) == 0) {
        nb::object r = nb::steal(
            detail::record_init(self, Py_TYPE(self), &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr));
        return r.is_valid() ? 0 : -1;
    }
    // Keywords: let the descriptor bind them.
    try {
        nb::object init = nb::getattr(nb::handle((PyObject*)Py_TYPE(self)), "__init__");
        nb::object r = nb::steal(PyObject_Call(
            init.ptr(), (nb::make_tuple(nb::handle(self)) + nb::handle(args)).ptr(), kwds));
        return r.is_valid() ? 0 : -1;
    } catch (nb::python_error& e) {
        e.restore();
        return -1;
    }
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
            if (!kwargs.is_valid()) return nullptr;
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

// Makes the class of `spec` build its records through its store function
// and call its constructor directly.
inline void make_fast(const RecordSpec& spec) {
    add_store(spec);
    auto* tp = (PyTypeObject*)spec.cls.ptr();
    tp->tp_init = &direct_tp_init;
    tp->tp_vectorcall = &direct_call;
}

}  // namespace kc::recordcall
