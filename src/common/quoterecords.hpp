// Quote records built from the text fields of one package.
//
// A quote record class is a record class (common/records.hpp) whose
// constructor takes a field list, exactly a `list`, and fills each field from
// one entry of it, converted as a column table says (common/fieldconv.hpp).
// The tables live in the module that defines the classes; one generic
// constructor serves them all, built fast (common/recordcall.hpp).
//
// Declaring a record class also binds its module's state
// (fields::bind_module), so a record module needs no set-up call of its own
// and fails at load, not at its first package, when kestrel.core.common
// cannot serve it.
#pragma once

#include "common/fieldconv.hpp"
#include "common/recordcall.hpp"
#include "common/records.hpp"
#include "common/slicerecord.hpp"

#include <iterator>
#include <string>

namespace kc::quote {

using fields::Conv;
using fields::Converter;
using fields::raise;
using recordcall::store_of;
using recordcall::Values;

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

// Converts column `c` from `data` or `contract` into the next value.
template <size_t M>
void fill(Values<M>& out, const Col& c, PyObject* data, PyObject* contract, Converter& cv, PyObject* key) {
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
template <size_t N, size_t M>
void fill_all(const RecordSpec& s, Values<M>& out, const Col (&cols)[N], PyObject* data, PyObject* contract,
              Converter& cv) {
    for (size_t i = 0; i < N; ++i) fill(out, cols[i], data, contract, cv, s.keys[i].ptr());
}

// ---------------------------------------------------------------------------
// Constructors and classes

// __init__(self, data): `data` exactly a list, then every column in order.
template <const auto& Cols>
void list_init(const RecordSpec& s, PyObject* self, PyObject* const* argv) {
    require_exact(argv[0], &PyList_Type, "data");
    Values<std::size(Cols)> vals(self);
    Converter cv;
    fill_all(s, vals, Cols, argv[0], nullptr, cv);
    vals.store(store_of(s));
}

// __init__(self, contract, data): `data` exactly a list, then every column
// in order, the contract's columns among them.
template <const auto& Cols>
void contract_init(const RecordSpec& s, PyObject* self, PyObject* const* argv) {
    require_exact(argv[1], &PyList_Type, "data");
    Values<std::size(Cols)> vals(self);
    Converter cv;
    fill_all(s, vals, Cols, argv[1], argv[0], cv);
    vals.store(store_of(s));
}

// The slice constructor of list_init and contract_init (slicerecord.hpp):
// every column in order, from the slices or the contract.
template <size_t N, size_t M>
void fill_all(const RecordSpec& s, Values<M>& out, const Col (&cols)[N], slices::Reader& in) {
    for (size_t i = 0; i < N; ++i) {
        const Col& c = cols[i];
        out.push(c.entry == from_contract ? in.from_contract(c.conv, s.keys[i].ptr()) : in.value(c.conv, (size_t)c.entry));
    }
}

template <const auto& Cols>
void slice_init(const RecordSpec& s, PyObject* self, const slices::Contract& contract, const slices::Slice* f,
                size_t n) {
    Values<std::size(Cols)> vals(self);
    Converter cv;
    slices::Reader in(f, n, contract, cv);
    fill_all(s, vals, Cols, in);
    vals.store(store_of(s));
}

// The declared signature of a record's constructor, for inspect and typing:
// a Python `__init__` whose `__signature__` and `__annotations__` give the
// parameters with their declared types as text (a field list is a `list`, a
// contract an `FContract`) and that hands its arguments, as given, to the C++
// constructor.  Calling the class itself skips it (recordcall.hpp); calls of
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
// `Slices` reads the same record from field slices; by default the one of
// list_init and contract_init, and none for another constructor.
template <const auto& Cols, RecordInit Init, slices::SliceInit Slices = nullptr>
RecordSpec& quote_record(nb::module_& m, const char* name, const char* doc,
                         std::initializer_list<const char*> params = {"data"},
                         std::initializer_list<Field> extra = {}, bool as_dataclass = false) {
    fields::bind_module(m);
    RecordSpec& spec = record_class(m, name, doc, {}, Init, params);
    declare_init(m, spec, name);
    nb::dict ann = nb::borrow<nb::dict>(spec.cls.attr("__annotations__"));
    auto add = [&](const char* field, const char* annotation) {
        spec.keys.push_back(nb::steal<nb::str>(fields::interned(field)));
        ann[spec.keys.back()] = nb::str(annotation);
    };
    for (const Col& c : Cols) add(c.name, c.annotation);
    for (const Field& f : extra) add(f.name, f.annotation);

    if (as_dataclass) {
        detail::ensure_in_sys_modules(m);
        spec.cls = nb::module_::import_("dataclasses").attr("dataclass")(spec.cls);
        nb::setattr(m, name, spec.cls);
    }
    recordcall::make_fast(spec);
    if constexpr (Slices != nullptr)
        slices::publish(m, spec, Slices);
    else if constexpr (Init == &list_init<Cols> || Init == &contract_init<Cols>)
        slices::publish(m, spec, &slice_init<Cols>);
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
