// Record classes and result dataclasses.
//
// A record class is a plain Python class (a heap type made by `type()`),
// with its docstring and its `__annotations__` as declared, whose `__init__`
// is a C++ function.  Its fields live in the instance's `__dict__`, set in
// declared order, so `vars(record)` lists them in that order.
//
// A result class is a real dataclass made at module load.
#pragma once

#include "common/args.hpp"
#include "common/py.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kc {

struct Field {
    const char* name;
    const char* annotation;  // the declared type, as text
};

struct RecordSpec;
// Fills `self` from the bound arguments (one per declared parameter).
using RecordInit = void (*)(const RecordSpec&, PyObject* self, PyObject* const* argv);

struct RecordSpec {
    std::vector<nb::str> keys;          // interned field names, declared order
    std::vector<std::string> params;    // parameter names of __init__
    std::vector<const char*> param_names;  // the same, for the argument binder
    std::string signature;              // __init__'s text signature, for inspect
    RecordInit init = nullptr;
    PyMethodDef def{};
    nb::object cls;

    // Sets field i of `self` to `value` (a new reference is taken).
    void set(PyObject* self, size_t i, PyObject* value) const {
        if (PyObject_SetAttr(self, keys[i].ptr(), value) != 0) throw nb::python_error();
    }
    // Sets field i from a new reference, consuming it.
    void set_steal(PyObject* self, size_t i, PyObject* value) const {
        if (!value) throw nb::python_error();
        int rc = PyObject_SetAttr(self, keys[i].ptr(), value);
        Py_DECREF(value);
        if (rc != 0) throw nb::python_error();
    }
    // Copies the declared keys of the exact dict `data` into the fields,
    // unconverted; the first missing key raises the interpreter's KeyError.
    void set_from_dict(PyObject* self, PyObject* data) const {
        for (size_t i = 0; i < keys.size(); ++i) set_steal(self, i, PyObject_GetItem(data, keys[i].ptr()));
    }
};

namespace detail {

struct RecordRegistry {
    std::vector<std::pair<PyTypeObject*, RecordSpec*>> entries;
};
inline RecordRegistry& record_registry() {
    static RecordRegistry r;
    return r;
}

inline PyObject* record_init(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
    boundary::Inside inside;  // a package call, as every binding's (kc::entry)
    const RecordSpec* spec = nullptr;
    for (auto& e : record_registry().entries)
        if (e.first == defining) spec = e.second;
    if (!spec) {
        PyErr_SetString(PyExc_TypeError, "unknown record class");
        return nullptr;
    }
    const args::Params params{"__init__", spec->param_names.data(), spec->param_names.size(), args::Texts::method};
    args::Slots bound(params.n);
    if (!args::bind(params, args, nargs, kwnames, bound.get())) return nullptr;
    try {
        spec->init(*spec, self, bound.get());
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (nb::builtin_exception& e) {
        set_python_error(e);
        return nullptr;
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Puts the module being initialised into sys.modules, so that code run at
// load (dataclasses resolving text annotations) can find it.
inline void ensure_in_sys_modules(nb::module_& m) {
    nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
    nb::object name = m.attr("__name__");
    if (!modules.contains(name)) modules[name] = m;
}

}  // namespace detail

// The constructor signature of a class whose `__init__` is a C++ method
// descriptor, for `inspect.signature(cls)` (help(), IDEs, dataclass-style
// helpers).  Up to 3.12 inspect reads it from the descriptor's text
// signature; from 3.13 on it binds a class's `__init__` to the class itself
// first, which a method descriptor refuses.  Every version reads a class's
// `__signature__` before anything else, so the class gets one: a descriptor
// that gives the parameters of `init` after self while `init` is the
// `__init__` in effect for the class it is read on, and None (inspect's own
// lookup) for a subclass with an `__init__` of its own or after `__init__`
// was replaced.
inline void declare_signature(nb::handle cls, nb::handle init) {
    static PyObject* kind = [] {  // lives as long as the process
        const char* src =
            "class ConstructorSignature:\n"
            "    __slots__ = ('init', 'signature')\n"
            "    def __init__(self, init, signature):\n"
            "        self.init = init\n"
            "        self.signature = signature\n"
            "    def __get__(self, obj, owner=None):\n"
            "        for base in (type(obj) if owner is None else owner).__mro__:\n"
            "            if '__init__' in vars(base):\n"
            "                return self.signature if vars(base)['__init__'] is self.init else None\n"
            "        return None\n";
        nb::dict ns;
        ns["__builtins__"] = nb::module_::import_("builtins");
        ns["__name__"] = "kestrel";
        PyObject* r = PyRun_String(src, Py_file_input, ns.ptr(), ns.ptr());
        if (!r) throw nb::python_error();
        Py_DECREF(r);
        return nb::object(ns["ConstructorSignature"]).release().ptr();
    }();
    nb::object sig = nb::module_::import_("inspect").attr("signature")(init);
    nb::list after_self;
    bool first = true;
    for (nb::handle p : sig.attr("parameters").attr("values")()) {
        if (!first) after_self.append(p);
        first = false;
    }
    sig = sig.attr("replace")("parameters"_a = after_self);
    nb::setattr(cls, "__signature__", nb::handle(kind)(init, sig));
}

// Makes a plain class `name` in module `m` (a heap type made by `type()`)
// whose namespace is `ns` plus `__module__`, `__qualname__` and `__doc__`.
// Used for records and for namespace classes that are never instantiated.
inline nb::object plain_class(nb::module_& m, const char* name, const char* doc,
                              nb::dict ns = nb::dict()) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::object cls = builtins.attr("type")(name, nb::make_tuple(builtins.attr("object")), ns);
    nb::setattr(m, name, cls);
    return cls;
}

// Makes a record class named `name` in module `m`, with docstring `doc`,
// the annotation map of `fields` in their order, and an `__init__` taking the
// parameters `params` (all required, by position or keyword) that runs `init`.
// Returns the spec, which lives as long as the process.
inline RecordSpec& record_class(nb::module_& m, const char* name, const char* doc,
                                std::initializer_list<Field> fields, RecordInit init,
                                std::initializer_list<const char*> params = {"data"}) {
    auto* spec = new RecordSpec();  // lives as long as the class, i.e. the process
    nb::dict ann;
    for (const Field& f : fields) {
        nb::str key = nb::str(f.name);
        PyObject* k = key.ptr();
        Py_INCREF(k);
        PyUnicode_InternInPlace(&k);
        spec->keys.push_back(nb::steal<nb::str>(k));
        ann[spec->keys.back()] = nb::str(f.annotation);
    }
    for (const char* p : params) spec->params.emplace_back(p);
    for (const std::string& p : spec->params) spec->param_names.push_back(p.c_str());
    spec->init = init;

    nb::dict ns;
    ns["__annotations__"] = ann;
    spec->cls = plain_class(m, name, doc, ns);

    spec->def.ml_name = "__init__";
    spec->def.ml_meth = (PyCFunction)(void (*)(void))detail::record_init;
    spec->def.ml_flags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS;
    spec->signature = "__init__($self";
    for (const std::string& p : spec->params) spec->signature += ", " + p;
    spec->signature += ")\n--\n\n";
    spec->def.ml_doc = spec->signature.c_str();
    nb::object descr = nb::steal(PyDescr_NewMethod((PyTypeObject*)spec->cls.ptr(), &spec->def));
    if (!descr.is_valid()) throw nb::python_error();
    nb::setattr(spec->cls, "__init__", descr);
    declare_signature(spec->cls, descr);
    detail::record_registry().entries.emplace_back((PyTypeObject*)spec->cls.ptr(), spec);
    return *spec;
}

// A record whose only parameter `data` must be exactly a dict, copying the
// declared keys in order (see RecordSpec::set_from_dict).
inline RecordSpec& dict_record_class(nb::module_& m, const char* name, const char* doc,
                                     std::initializer_list<Field> fields) {
    return record_class(m, name, doc, fields, [](const RecordSpec& s, PyObject* self, PyObject* const* argv) {
        require_exact(argv[0], &PyDict_Type, "data");
        s.set_from_dict(self, argv[0]);
    });
}

// A field of a result dataclass; `fallback` is the default when valid.
struct ResultField {
    const char* name;
    const char* annotation;
    nb::object fallback = nb::object();
};

// Makes a dataclass named `name` in module `m` (default options), with the
// annotation map of `fields` in their order and docstring `doc`.
inline nb::object result_class(nb::module_& m, const char* name, const char* doc,
                               std::initializer_list<ResultField> fields) {
    detail::ensure_in_sys_modules(m);
    nb::dict ann, ns;
    for (const ResultField& f : fields) {
        ann[f.name] = nb::str(f.annotation);
        if (f.fallback.is_valid()) ns[f.name] = f.fallback;
    }
    ns["__annotations__"] = ann;
    // dataclass() decorates the class in place, which plain_class has already
    // put into the module.
    return nb::module_::import_("dataclasses").attr("dataclass")(plain_class(m, name, doc, ns));
}

}  // namespace kc
