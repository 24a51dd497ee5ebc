// Python helpers shared by every extension module of the package.
//
// Everything here is header-only and inline: no module links against another.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/boundary.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace kc {

// ---------------------------------------------------------------------------
// Threads that the interpreter ends at its exit

// The guard of every binding of the package: `.def(..., kc::entry)`.  See
// boundary.hpp: once the package's exit step holds threads, an application
// thread that enters the package is held there.
inline constexpr nb::call_guard<boundary::Inside> entry{};

// The package's exit step lets no application thread run inside the package
// once the interpreter finalizes (boundary.hpp).  A thread that is still
// inside past the exit's bound (an application callback that runs on) is
// ended by CPython (before 3.14) with pthread_exit() whenever it asks for
// the GIL; its forced unwind would run through our frames: their
// destructors would touch Python objects without the GIL, a destructor that
// takes the GIL back (a noexcept frame) ends the process with
// std::terminate, and so does nanobind's dispatch, which catches every
// exception and returns.  So wherever a thread in the package takes the GIL
// back, waits inside Python or runs an application callback
// (call_application()), it stops such an unwind where it starts and
// parks the thread for good, as CPython 3.14 itself does: the interpreter
// will never run that thread again, and the process's exit ends it.

// Runs fn(arg); a thread that the exiting interpreter ends inside it is
// parked, and counts as ended for whoever waits for it (boundary.hpp).
// The forced unwind carries no exception object, so its handler binds a
// null reference (its documented form): the undefined-behaviour sanitizer
// is off in this one function, whose handler also calls nothing that never
// returns.
__attribute__((no_sanitize("undefined"))) inline void run_or_park(void (*fn)(void*), void* arg) {
    try {
        fn(arg);
    } catch (abi::__forced_unwind&) {
        boundary::parked_by_interpreter();
        for (;;) ::pause();
    }
}

// f(), parked on the same terms; what f() returns is dropped.
template <typename F>
void or_park(F&& f) {
    using Fn = std::remove_reference_t<F>;
    run_or_park([](void* p) { (void)(*static_cast<Fn*>(p))(); }, const_cast<void*>(static_cast<const void*>(&f)));
}

// Takes the GIL back after PyEval_SaveThread(): `ts` is the thread state
// it returned.  Returns only while the interpreter still runs this thread.
inline void retake(PyThreadState* ts) noexcept {
    or_park([ts] { PyEval_RestoreThread(ts); });
}

// PyGILState_Ensure() for a thread of our own, on the same terms.
inline PyGILState_STATE ensure_gil() noexcept {
    PyGILState_STATE state{};
    or_park([&] { state = PyGILState_Ensure(); });
    return state;
}

// Lets the GIL go for its scope, as nb::gil_scoped_release does, and takes
// it back through retake().  An application thread that comes back once the
// package exits is held there (boundary.hpp).
class released {
public:
    released() noexcept : ts_(PyEval_SaveThread()) {}
    ~released() {
        retake(ts_);
        boundary::hold_if_exiting();
    }
    released(const released&) = delete;
    released& operator=(const released&) = delete;

private:
    PyThreadState* ts_;
};

// fn(*args, **kwargs) (`kwargs` may be null) for a call that may wait:
// for a reply, on a queue or a lock.  The call lets the GIL go while it
// waits, and an application's daemon thread may still be inside it when
// the interpreter exits.  An application thread that comes back once the
// package exits is held there (boundary.hpp).
inline nb::object call_waiting(nb::handle fn, nb::handle args, nb::handle kwargs = nb::handle()) {
    PyObject* r = nullptr;
    or_park([&] { r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()); });
    boundary::hold_if_exiting();
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// queue.get(*args, **kwargs) (`kwargs` may be null) as a wait that the
// package's exit wakes: it then puts `mark` into the queue, and a wait that
// would begin once the exit has begun answers `mark` at once, so that no
// thread's exit, a link's dispatching thread's included, waits out a
// time-out.  The caller tells `mark` from an item.
inline nb::object wait_get(nb::handle queue, nb::handle args, nb::handle kwargs, nb::handle mark) {
    if (!boundary::enlist(queue.ptr(), mark.ptr())) return nb::borrow(mark);
    struct Unlist {
        PyObject* queue;
        ~Unlist() { boundary::unlist(queue); }
    } unlist{queue.ptr()};
    return call_waiting(queue.attr("get"), args, kwargs);
}

// ---------------------------------------------------------------------------
// Module start-up

// Called first in every NB_MODULE body.  nanobind's leak report at exit
// stays on: it is shared by every module of the package's domain (NB_DOMAIN
// in CMakeLists.txt), and a leaked client or session is a fault to see.  The
// first module loaded makes the package's boundary with the interpreter's
// exit (boundary.hpp), whose exit step checks at the end whether the report
// names a fault.
inline void module_setup(nb::module_& m, const char* doc) {
    m.doc() = doc;
    boundary::attach();
}

// `from <dotted> import *` into the namespace of `m`: `__all__` when the
// source module has one, otherwise every name without a leading underscore.
inline nb::module_ star_import(nb::module_& m, const char* dotted) {
    nb::module_ src = nb::module_::import_(dotted);
    nb::object names;
    if (nb::hasattr(src, "__all__")) {
        names = src.attr("__all__");
    } else {
        nb::list keys;
        for (auto [key, value] : nb::borrow<nb::dict>(src.attr("__dict__"))) {
            (void)value;
            if (PyUnicode_Check(key.ptr()) && PyUnicode_GetLength(key.ptr()) > 0 &&
                PyUnicode_ReadChar(key.ptr(), 0) != '_')
                keys.append(key);
        }
        names = keys;
    }
    for (nb::handle name : names)
        nb::setattr(m, name, nb::getattr(src, name));
    return src;
}

// `from <dotted> import <name>` into the namespace of `m`; a module without
// that name raises ImportError, as the statement does.
inline nb::object import_name(nb::module_& m, const char* dotted, const char* name,
                              const char* as = nullptr) {
    nb::module_ src = nb::module_::import_(dotted);
    PyObject* value = PyObject_GetAttrString(src.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, dotted);
        throw nb::python_error();
    }
    nb::object v = nb::steal(value);
    nb::setattr(m, as ? as : name, v);
    return v;
}

// Checks, at load and after the imports, that the namespace of `m` holds
// every outside name its code looks up there at use, so that wiring that
// is missing fails at import rather than at the first call.  The names are
// still read from the namespace at each use: replacing one there works.
template <typename Names>
void require_names(nb::module_& m, const Names& names) {
    nb::handle ns = PyModule_GetDict(m.ptr());
    for (const auto& n : names) {
        const char* name = n;
        if (!PyDict_GetItemString(ns.ptr(), name)) {
            PyErr_Format(PyExc_ImportError, "%s needs '%s', which none of its imports provides",
                         PyModule_GetName(m.ptr()), name);
            throw nb::python_error();
        }
    }
}
inline void require_names(nb::module_& m, std::initializer_list<const char*> names) {
    require_names<std::initializer_list<const char*>>(m, names);
}

// The module object that a class or function of this module belongs to,
// looked up by its dotted name at use, so an application or a test can
// replace names in it.
inline nb::object module_attr(const char* dotted, const char* name) {
    return nb::module_::import_(dotted).attr(name);
}

// `name` in a module's namespace dict, as the interpreter finds a global:
// NameError when it is not there.  For names looked up at each use on a
// hot path, where the module's dict is held and the name interned.
inline nb::object global_name(PyObject* globals, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(globals, name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

// ---------------------------------------------------------------------------
// Texts through the interpreter

// Two ways a str becomes UTF-8 bytes in C++.  A str may hold a character
// that has no UTF-8 form: a lone surrogate, as os.fsdecode() gives for an
// undecodable byte or a JSON "\udXXX" escape for itself.  nanobind's own
// conversion (nb::cast<std::string>) then throws std::bad_cast, whose name
// would reach the caller in place of the Python error; so texts pass
// through these two instead.

// The UTF-8 bytes of `s` (a str) for a log line or a message, where any
// text must show: a character without a UTF-8 form is written as its
// backslash escape ("\ud800"); the logger writes every line so.
inline std::string shown(nb::handle s) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) return std::string(p, (size_t)n);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object b = nb::steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
    if (!b.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t)PyBytes_GET_SIZE(b.ptr()));
}

// The UTF-8 bytes of `s` (a str) for what is sent, dialled or looked up,
// where an escape would name something else: a text without a UTF-8 form
// raises the interpreter's UnicodeEncodeError.  The view lives as long as
// `s`, which keeps its UTF-8 form.
inline std::string_view utf8_view(nb::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return {p, (size_t)n};
}

// The same bytes, copied.
inline std::string utf8(nb::handle s) { return std::string(utf8_view(s)); }

// The same, answering false (and no error set) for a text without a UTF-8
// form, where such a text is one more invalid value.
inline bool utf8(nb::handle s, std::string& out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    out.assign(p, (size_t)n);
    return true;
}

// str(o), repr(o) and format(value, spec), as Python's built-ins give them,
// shown.
inline std::string str(nb::handle o) { return shown(nb::str(o)); }
inline std::string repr(nb::handle o) { return shown(nb::repr(o)); }

inline std::string format(nb::handle value, const char* spec) {
    nb::object r = nb::steal(PyObject_Format(value.ptr(), nb::str(spec).ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return shown(r);
}

inline nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// ---------------------------------------------------------------------------
// Failures

// Outcome of a guarded call: `failed` with `text` being str(exception) and
// `error` the exception object itself (None for a C++ exception).
struct Caught {
    bool failed = false;
    std::string text;
    nb::object error;
    explicit operator bool() const { return failed; }
};

// Runs `f`, catching Python's Exception and every C++ exception.
// BaseException that is not an Exception (KeyboardInterrupt, SystemExit,
// GeneratorExit) passes through untouched.  A thread that the exiting
// interpreter ends inside `f` is parked (see or_park()), never reported.
// Needs the GIL.
template <typename F>
Caught guard(F&& f) {
    Caught c;
    try {
        or_park(f);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        c.failed = true;
        c.error = nb::borrow(e.value());
        try {
            or_park([&] { c.text = str(c.error); });
        } catch (...) {  // str() itself failed
            PyErr_Clear();
            c.text = "<unprintable exception>";
        }
    } catch (nb::builtin_exception& e) {
        c.failed = true;
        c.text = e.what();
        c.error = nb::none();
    } catch (std::exception& e) {
        c.failed = true;
        c.text = e.what();
        c.error = nb::none();
    } catch (...) {
        c.failed = true;
        c.text = "unknown error";
        c.error = nb::none();
    }
    return c;
}

// Sets the Python error that a nanobind builtin exception stands for.
inline void set_python_error(const nb::builtin_exception& e) {
    PyObject* type = PyExc_RuntimeError;
    switch (e.type()) {
        case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
        case nb::exception_type::index_error: type = PyExc_IndexError; break;
        case nb::exception_type::key_error: type = PyExc_KeyError; break;
        case nb::exception_type::value_error: type = PyExc_ValueError; break;
        case nb::exception_type::type_error: type = PyExc_TypeError; break;
        case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
        case nb::exception_type::import_error: type = PyExc_ImportError; break;
        case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
        default: break;
    }
    PyErr_SetString(type, e.what());
}

// Raises the interpreter's TypeError with `msg`.
[[noreturn]] inline void raise_type_error(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw nb::python_error();
}

inline std::string tp_name_of(nb::handle o) { return Py_TYPE(o.ptr())->tp_name; }

// Checks that `value` is exactly of the built-in type `tp` (no subclass),
// raising TypeError "Argument 'data' has incorrect type (expected dict, got X)".
inline void require_exact(nb::handle value, PyTypeObject* tp, const char* argname) {
    if (Py_TYPE(value.ptr()) != tp)
        raise_type_error(std::string("Argument '") + argname + "' has incorrect type (expected " +
                         tp->tp_name + ", got " + tp_name_of(value) + ")");
}

// ---------------------------------------------------------------------------
// Application callbacks
//
// The package hands control to the application's code (a callback, a
// handler, on_error, a link's raw callback) only through the calls below.
// Once the exit holds threads, an application thread, or a dispatching
// thread that the exit left behind, is held before the call and again when
// it comes back from it (boundary.hpp); and a thread that the finalizing
// interpreter ends inside the callback (one that ran on past the exit's
// wait for it) is parked at the call, before any destructor of ours runs:
// the arguments are made before it, and nothing of ours is destroyed
// between the call and the park.

// The application's `fn(*args, **kwargs)` (`kwargs` may be null).
inline nb::object call_application(nb::handle fn, nb::handle args, nb::handle kwargs = nb::handle()) {
    boundary::hold_if_exiting();
    boundary::InApplication in_application;
    return call_waiting(fn, args, kwargs);
}

// The application's `fn(arg)`, with no argument tuple, for the paths that
// deliver quotes: a new reference, or null with the error set.
inline PyObject* call_application_raw(PyObject* fn, PyObject* arg) {
    boundary::hold_if_exiting();
    PyObject* r = nullptr;
    {
        boundary::InApplication in_application;
        or_park([&] { r = PyObject_Vectorcall(fn, &arg, 1, nullptr); });
    }
    boundary::hold_if_exiting();
    return r;
}

// The same, raising what `fn` raised.
inline nb::object call_application1(nb::handle fn, nb::handle arg) {
    PyObject* r = call_application_raw(fn.ptr(), arg.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Calls attribute `name` of `owner` with `args` when it is set (not None),
// as call_application().  Returns true when a callback ran.  Exceptions are
// the caller's to guard.
template <typename... Args>
bool call_if_set(nb::handle owner, const char* name, Args&&... args) {
    nb::object cb = nb::getattr(owner, name, nb::none());
    if (cb.is_none()) return false;
    call_application(cb, nb::make_tuple(std::forward<Args>(args)...));
    return true;
}

}  // namespace kc
