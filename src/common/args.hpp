// Binding the arguments of a native call to its declared parameters.
//
// Record constructors and the wire builders are native functions called
// with the vectorcall convention (positional values, then keyword values
// named by `kwnames`), with any number of parameters.  One binder serves
// them all, in two forms:
//   bind           parameters all required, by position or by name (quote
//                  and product records, wire builders)
//   bind_keywords  parameters all optional and by name only (trade records)
// Each caller keeps the error texts that its users have always seen:
//   Texts::method    the texts of a built-in method ("__init__() takes
//                    exactly 2 positional arguments (1 given)")
//   Texts::function  the texts of a Python function ("f() takes 1 positional
//                    argument but 2 were given", "f() missing 1 required
//                    positional argument: 'x'"); with `counts_self` the
//                    counts include `self`, as a Python method's do.
#pragma once

#include "common/py.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kc::args {

enum class Texts : uint8_t { method, function };

// The declared parameters of one callable.
struct Params {
    const char* qualname;      // as the error texts name the callable
    const char* const* names;  // the parameter names, in order
    size_t n;
    Texts texts;
    bool counts_self = false;  // Texts::function: counts include `self`
};

// Parameters written once as a constant: `constexpr auto P = params("f", "a", "b");`
template <size_t N>
struct Fixed {
    const char* qualname;
    std::array<const char*, N> names;
    Texts texts;
    static constexpr size_t size = N;
    constexpr Params view() const { return {qualname, names.data(), N, texts}; }
};

template <typename... Names>
constexpr Fixed<sizeof...(Names)> params(const char* qualname, Names... names) {
    return {qualname, {names...}, Texts::function};
}

// Room for the bound values of `n` parameters: up to 32 on the stack, more
// on the heap, so the number of parameters has no limit.
class Slots {
public:
    explicit Slots(size_t n) {
        if (n > inline_size) {
            heap_.assign(n, nullptr);
            p_ = heap_.data();
        } else {
            for (size_t i = 0; i < n; ++i) small_[i] = nullptr;
        }
    }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    PyObject** get() { return p_; }

private:
    static constexpr size_t inline_size = 32;  // left unset beyond what a call uses
    PyObject* small_[inline_size];
    std::vector<PyObject*> heap_;
    PyObject** p_ = small_;
};

namespace detail {

inline bool too_many(const Params& p, Py_ssize_t nargs) {
    const size_t n = p.n + p.counts_self;
    const Py_ssize_t given = nargs + p.counts_self;
    if (p.texts == Texts::method)
        PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional arguments (%zd given)", p.qualname,
                     (Py_ssize_t)p.n + 1, nargs + 1);
    else
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", p.qualname, n,
                     n == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    return false;
}

// The keyword `key` among the names of `p`: its index, p.n when it is not
// there, or false with a TypeError set.
inline bool keyword(const Params& p, PyObject* key, PyObject* const* out, size_t& i) {
    i = 0;
    while (i < p.n && PyUnicode_CompareWithASCIIString(key, p.names[i]) != 0) ++i;
    if (i == p.n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.qualname, key);
        return false;
    }
    if (out[i]) {
        PyErr_Format(PyExc_TypeError,
                     p.texts == Texts::method ? "%s() got multiple values for keyword argument '%U'"
                                              : "%s() got multiple values for argument '%U'",
                     p.qualname, key);
        return false;
    }
    return true;
}

inline bool missing(const Params& p, PyObject* const* out, Py_ssize_t given) {
    if (p.texts == Texts::method) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional arguments (%zd given)", p.qualname,
                     (Py_ssize_t)p.n + 1, given + 1);
        return false;
    }
    size_t count = 0;
    for (size_t i = 0; i < p.n; ++i) count += !out[i];
    std::string names;
    for (size_t i = 0, k = 0; i < p.n; ++i) {
        if (out[i]) continue;
        if (k) names += count == 2 ? " and " : (k + 1 == count ? ", and " : ", ");
        names += std::string("'") + p.names[i] + "'";
        ++k;
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", p.qualname, count,
                 count == 1 ? "" : "s", names.c_str());
    return false;
}

}  // namespace detail

// Binds a vectorcall's arguments to `p`, filling `out[0..p.n)` with borrowed
// references (`out` starts all null).  False with the interpreter's
// TypeError set when they do not fit.
inline bool bind(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    if ((size_t)nargs > p.n) return detail::too_many(p, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        size_t i;
        if (!detail::keyword(p, PyTuple_GET_ITEM(kwnames, k), out, i)) return false;
        out[i] = args[nargs + k];
    }
    for (size_t i = 0; i < p.n; ++i)
        if (!out[i]) return detail::missing(p, out, nargs + nkw);
    return true;
}

// Binds a vectorcall's arguments to the keyword-only, optional parameters
// of `p`: `out[i]` is the value given for parameter i, or stays null.  Every
// keyword is checked before the call goes on; any positional argument is
// refused.
inline bool bind_keywords(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          PyObject** out) {
    if (nargs > 0) {
        Params none = p;
        none.n = 0;
        return detail::too_many(none, nargs);
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        size_t i;
        if (!detail::keyword(p, PyTuple_GET_ITEM(kwnames, k), out, i)) return false;
        out[i] = args[k];
    }
    return true;
}

}  // namespace kc::args
