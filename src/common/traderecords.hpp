// Trade record classes: the order, fill and input records of the domestic
// and foreign trading clients.
//
// A trade record is a plain Python class (see records.hpp) whose fields all
// have a starting value: texts start as "" (never None, so a field that the
// trading client sends again never goes out as "None"), quantities as 0 and
// prices as 0.0.  The codec and the trading client fill them by attribute,
// and one order record object is shared by the codec's maps and the
// application, changed in place.  Input records (the application's order and
// change requests) also take their fields as keywords.  The text form names
// the class and every attribute in `__dict__` order, which the trading
// clients write into their logs.
#pragma once

#include "common/records.hpp"

#include <string>
#include <vector>

namespace kc::trade {

// Starting value of a field.
enum class Start { text, integer, real, none };

struct TradeField {
    const char* name;
    const char* annotation;
    Start start = Start::text;
    const char* text = "";  // the starting text of a text field
};

struct TradeSpec {
    std::vector<nb::str> keys;      // interned field names, declared order
    std::vector<nb::object> starts; // starting values (immutable objects)
    std::vector<const char*> names; // the field names, for the argument binder
    bool keywords = false;          // fields may be given as keywords
    std::string signature;          // __init__'s text signature
    PyMethodDef init_def{};
    PyMethodDef repr_def{};
    nb::object cls;
};

namespace detail {

inline std::vector<std::pair<PyTypeObject*, TradeSpec*>>& trade_registry() {
    static std::vector<std::pair<PyTypeObject*, TradeSpec*>> r;
    return r;
}

inline const TradeSpec* spec_of(PyTypeObject* defining) {
    for (auto& e : trade_registry())
        if (e.first == defining) return e.second;
    return nullptr;
}

// __init__(self, **fields): every field gets its starting value in declared
// order, then the keywords (declared names only) replace theirs.
inline PyObject* trade_init(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
    const TradeSpec* spec = spec_of(defining);
    if (!spec) {
        PyErr_SetString(PyExc_TypeError, "unknown record class");
        return nullptr;
    }
    // Every keyword is checked before any field is set.
    const args::Params params{"__init__", spec->names.data(), spec->keywords ? spec->names.size() : 0,
                              args::Texts::function, /*counts_self=*/true};
    args::Slots given(params.n);
    if (!args::bind_keywords(params, args, nargs, kwnames, given.get())) return nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (size_t i = 0; i < spec->keys.size(); ++i)
        if (PyObject_SetAttr(self, spec->keys[i].ptr(), spec->starts[i].ptr()) != 0) return nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (PyObject_SetAttr(self, PyTuple_GET_ITEM(kwnames, k), args[k]) != 0) return nullptr;
    Py_RETURN_NONE;
}

// "Name(field=repr, ...)" over the instance's __dict__, in its order.
inline PyObject* trade_repr(PyObject* self, PyObject*) {
    int rc = Py_ReprEnter(self);
    if (rc != 0) return rc > 0 ? PyUnicode_FromString("...") : nullptr;
    PyObject* result = nullptr;
    try {
        std::string out = kc::str(nb::handle((PyObject*)Py_TYPE(self)).attr("__qualname__"));
        out += "(";
        bool first = true;
        nb::object d = nb::steal(PyObject_GenericGetDict(self, nullptr));
        if (!d.is_valid()) throw nb::python_error();
        for (auto [key, value] : nb::borrow<nb::dict>(d)) {
            if (!first) out += ", ";
            first = false;
            out += kc::str(key);
            out += "=";
            out += kc::repr(value);
        }
        out += ")";
        result = PyUnicode_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
    } catch (nb::python_error& e) {
        e.restore();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    Py_ReprLeave(self);
    return result;
}

}  // namespace detail

// Makes the trade record class `name` in module `m`.  With `keywords`, the
// constructor takes any of the fields as keywords; otherwise no argument.
inline TradeSpec& trade_record(nb::module_& m, const char* name, const char* doc,
                               std::initializer_list<TradeField> fields, bool keywords = false) {
    auto* spec = new TradeSpec();  // lives as long as the class, i.e. the process
    spec->keywords = keywords;
    nb::dict ann;
    spec->signature = "__init__($self";
    if (keywords) spec->signature += ", *";
    for (const TradeField& f : fields) {
        spec->names.push_back(f.name);
        PyObject* k = PyUnicode_FromString(f.name);
        if (!k) throw nb::python_error();
        PyUnicode_InternInPlace(&k);
        spec->keys.push_back(nb::steal<nb::str>(k));
        ann[spec->keys.back()] = nb::str(f.annotation);
        nb::object start;
        const char* shown = "None";  // the start as the signature writes it; a text is quoted
        switch (f.start) {
            case Start::text: start = nb::str(f.text); shown = nullptr; break;
            case Start::integer: start = nb::int_(0); shown = "0"; break;
            case Start::real: start = nb::float_(0.0); shown = "0.0"; break;
            case Start::none: start = nb::none(); break;
        }
        spec->starts.push_back(start);
        if (keywords) {
            spec->signature.append(", ").append(f.name).append("=");
            if (shown) spec->signature.append(shown);
            else spec->signature.append("'").append(f.text).append("'");
        }
    }
    spec->signature += ")\n--\n\n";

    nb::dict ns;
    ns["__annotations__"] = ann;
    spec->cls = plain_class(m, name, doc, ns);
    PyTypeObject* type = (PyTypeObject*)spec->cls.ptr();

    spec->init_def.ml_name = "__init__";
    spec->init_def.ml_meth = (PyCFunction)(void (*)(void))detail::trade_init;
    spec->init_def.ml_flags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS;
    spec->init_def.ml_doc = spec->signature.c_str();
    nb::object init = nb::steal(PyDescr_NewMethod(type, &spec->init_def));
    if (!init.is_valid()) throw nb::python_error();
    nb::setattr(spec->cls, "__init__", init);
    declare_signature(spec->cls, init);

    spec->repr_def.ml_name = "__repr__";
    spec->repr_def.ml_meth = (PyCFunction)detail::trade_repr;
    spec->repr_def.ml_flags = METH_NOARGS;
    spec->repr_def.ml_doc = "__repr__($self)\n--\n\n";
    nb::object repr = nb::steal(PyDescr_NewMethod(type, &spec->repr_def));
    if (!repr.is_valid()) throw nb::python_error();
    nb::setattr(spec->cls, "__repr__", repr);

    detail::trade_registry().emplace_back(type, spec);
    return *spec;
}

// A result dataclass of `order` and `replace_order`: made with no arguments,
// its defaults describe an order that was not sent.
inline nb::object order_response_class(nb::module_& m, const char* name, const char* doc) {
    return result_class(m, name, doc,
                        {{"errorcode", "str", nb::str("")},
                         {"errormsg", "str", nb::str("")},
                         {"note", "str", nb::str("")},
                         {"issend", "bool", nb::bool_(false)},
                         {"seq", "str", nb::str("")}});
}

// A history query's result dataclass: `ok`, `error` and `data`, a list of
// the records named by `record` (None on failure).
inline nb::object query_response_class(nb::module_& m, const char* name, const char* doc,
                                       const char* record) {
    std::string data = std::string("Optional[List[") + record + "]]";
    return result_class(m, name, doc, {{"ok", "bool"}, {"error", "Any"}, {"data", data.c_str()}});
}

}  // namespace kc::trade
