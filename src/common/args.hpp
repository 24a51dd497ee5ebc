// Binding the arguments of a native call to its declared parameters.
//
// Record constructors and the wire builders are native functions called
// with the vectorcall convention (positional values, then keyword values
// named by `kwnames`).  Their parameters are all required and may be given by
// position or by name, in any number.  One binder serves both; each keeps the
// error texts that its callers have always seen:
//   Texts::method    the texts of a built-in method ("__init__() takes
//                    exactly 2 positional arguments (1 given)")
//   Texts::function  the texts of a Python function ("f() takes 1 positional
//                    argument but 2 were given", "f() missing 1 required
//                    positional argument: 'x'")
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

// Room for the bound values of `n` parameters: a few on the stack, more on
// the heap, so the number of parameters has no limit.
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
    static constexpr size_t inline_size = 8;
    PyObject* small_[inline_size];
    std::vector<PyObject*> heap_;
    PyObject** p_ = small_;
};

namespace detail {

inline bool too_many(const Params& p, Py_ssize_t nargs) {
    if (p.texts == Texts::method)
        PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional arguments (%zd given)", p.qualname,
                     (Py_ssize_t)p.n + 1, nargs + 1);
    else
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", p.qualname, p.n,
                     p.n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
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
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        size_t i = 0;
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
        out[i] = args[nargs + k];
    }
    for (size_t i = 0; i < p.n; ++i)
        if (!out[i]) return detail::missing(p, out, nargs + nkw);
    return true;
}

}  // namespace kc::args
