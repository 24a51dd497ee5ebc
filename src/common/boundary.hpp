// The package's boundary with the interpreter's exit.
//
// Once the interpreter finalizes, CPython (before 3.14) ends every other
// thread that asks for the GIL, with pthread_exit(), and a thread that runs
// Python code asks for it again every few milliseconds.  A thread ended so
// inside the package unwinds through our frames: their destructors touch
// Python objects without the GIL, and nanobind's dispatch, which catches
// every exception, ends the process.  No one frame can stop that: any
// Python code that runs under package frames (an application's handler,
// print, logging, a record's constructor) can start the unwind, and one
// destructor between that code and the nearest catch is enough.  So the
// package keeps one rule at its boundary: once the interpreter finalizes, no
// application thread runs under package frames.
//
// - Every package call passes `Inside` (`kc::entry` on each binding): the
//   thread's depth in the package goes up and back down.  That is all it
//   does while the interpreter runs.
// - The package's exit step runs at exit, before the interpreter finalizes
//   (one atexit callback, registered by the first package module loaded):
//     1. it wakes every wait: from now on a wait inside the package ends at
//        once and a web call is cut from the start; the modules' wake steps
//        cut the web calls in flight, and every queue that a package call
//        waits on gets its mark;
//     2. it closes every link, which ends the links' dispatching threads
//        (their callbacks may wait for the application's own threads, which
//        still run); a dispatching thread still inside the application's
//        callback once the exit's bound has passed is left behind: from
//        then on it is held as an application thread is (left_behind());
//     3. it holds the application's threads: from now on an application
//        thread that enters the package (its outermost call), or that is
//        about to call the application's own code or comes back from a wait
//        inside one while it holds no package lock, lets the GIL go and is
//        held for the rest of the process, as CPython 3.14 holds such
//        threads itself;
//     4. it waits, without the GIL, until no application thread is inside
//        the package unless held;
//     5. it closes every log, then checks whether the leak report names a
//        fault.
//   Steps 2 and 4 share one bound: the whole exit step waits at most
//   EXIT_WAIT for the application.
//   Never held: the thread that runs the exit step, the main thread, and a
//   link's dispatching thread, the package's own, unless the exit left it
//   behind.
// - A thread still inside past the bound (an application callback that
//   runs on) is left to the parks around every application callback, every
//   wait and every retake of the GIL (py.hpp), which stop its unwind where
//   it would start.
//
// The state is one for the process, shared by every module of the package:
// the first module loaded makes it and leaves its address on the package
// (`kestrel._boundary`), where every other module finds it at load.  Each
// module keeps the address in its own copy of `shared`.
#pragma once

#include <nanobind/nanobind.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

namespace kc::boundary {

namespace nb = nanobind;

// One thread that has entered the package.  Made at its first entry, freed
// when it ends (never, for a held thread).
struct Thread {
    std::atomic<int> depth{0};        // package calls it is inside; changed by the thread itself, under the GIL
    std::atomic<int> holding{0};      // package locks it holds now; never held while it holds one
    std::atomic<bool> parked{false};  // held for the rest of the process
    std::atomic<bool> package_thread{false};  // a link's dispatching thread: never held; set under State::mu
    pthread_t self = pthread_self();
    Thread* next = nullptr;           // in State::threads, under State::mu
};

// The modules' steps of the exit, in the order they run.
enum Step {
    WAKE,         // wakes what a package call waits on
    CLOSE_LINKS,  // closes every link, ending the dispatching threads
    CLOSE_LOGS,   // writes out and closes every log, once the threads are held
    STEPS
};

// How far the exit has come.
enum Phase : int {
    RUNNING,  // no exit yet
    WAKING,   // waits end at once and web calls are cut (1 and 2 above)
    HOLDING,  // and application threads are held (from 3 on)
};

// Queue waits the exit wakes: the queue and what it puts into it.  Both
// are held by the waiting call while it is listed.
struct Wait {
    PyObject* queue;
    PyObject* mark;
};

struct State {
    unsigned layout;                      // LAYOUT of the module that made it
    pthread_key_t key;                    // this thread's Thread
    std::atomic<int> phase{RUNNING};      // a Phase; set under the GIL
    std::mutex mu;                        // what follows; never held while waiting for the GIL
    std::condition_variable changed;      // a thread left the package, was held or ended
    Thread* threads = nullptr;            // every thread with a Thread
    Thread* exit_thread = nullptr;        // the one that runs the exit step
    unsigned long main_ident = 0;         // the interpreter's main thread (signal handlers, never held); set at load and in a forked child
    std::chrono::steady_clock::time_point deadline{};  // the exit step's bound, set as it begins
    std::vector<Wait> waits;              // queue waits in progress
    std::vector<void (*)()> steps[STEPS];  // registered by the modules at load
};

// Changes whenever State changes shape: modules of one build share it.
inline constexpr unsigned LAYOUT = 2;

// The longest that the exit waits for the application: for the links'
// dispatching threads to leave its callbacks, then for application threads
// to leave the package.  A call cut by the exit returns at once, unless it
// is still looking up or dialling its host.
inline constexpr std::chrono::seconds EXIT_WAIT{1};

// This module's view of the process's state; set by attach().
inline State* shared = nullptr;

// The exit has begun: waits end at once.
inline bool exiting() { return shared->phase.load(std::memory_order_relaxed) != RUNNING; }

// The exit holds the application's threads.
inline bool holding_threads() { return shared->phase.load(std::memory_order_relaxed) == HOLDING; }

// When the exit step stops waiting for the application (steps 2 and 4).
inline std::chrono::steady_clock::time_point exit_deadline() { return shared->deadline; }

// Whether this is the interpreter's main thread, where a wait gives way to
// a signal's handler.
inline bool on_main_thread() { return PyThread_get_thread_ident() == shared->main_ident; }

// Called when a thread with a Thread ends.
inline void forget(void* p) {
    auto* t = static_cast<Thread*>(p);
    {
        std::lock_guard<std::mutex> g(shared->mu);
        for (Thread** at = &shared->threads; *at; at = &(*at)->next)
            if (*at == t) {
                *at = t->next;
                break;
            }
        if (shared->exit_thread == t) shared->exit_thread = nullptr;
    }
    shared->changed.notify_all();
    delete t;
}

inline Thread* current() {
    if (auto* t = static_cast<Thread*>(pthread_getspecific(shared->key))) return t;
    auto* t = new Thread;
    {
        std::lock_guard<std::mutex> g(shared->mu);
        t->next = shared->threads;
        shared->threads = t;
    }
    pthread_setspecific(shared->key, t);
    return t;
}

// Whether the exit may hold `t`: not the thread that runs the exit, nor the
// main thread, nor a thread of the package's own.
inline bool may_hold(const Thread* t) {
    return !t->package_thread && t != shared->exit_thread && (unsigned long)t->self != shared->main_ident;
}

// Holds this thread for the rest of the process: it lets the GIL go and
// never runs again; the process's exit ends it.  Needs the GIL.
[[noreturn]] inline void hold(Thread* t) {
    {
        std::lock_guard<std::mutex> g(shared->mu);
        t->parked.store(true);
    }
    shared->changed.notify_all();
    PyEval_SaveThread();
    for (;;) ::pause();
}

// Entered the package while the exit holds threads.
inline void arrived(Thread* t) {
    if (may_hold(t)) hold(t);
}

// The outermost call left the package while the exit holds threads.
inline void left() {
    // The lock, taken and given back, puts the exit either before its check
    // of the depths (it then sees this one) or in its wait (it is woken).
    { std::lock_guard<std::mutex> g(shared->mu); }
    shared->changed.notify_all();
}

// One package call of this thread: the guard of every binding (`kc::entry`).
// The depth changes under the GIL, which orders it with the exit step's
// phase: a call that enters once threads are held sees it, and the exit
// sees every call that entered before.
class Inside {
public:
    Inside() : t_(current()) {
        int d = t_->depth.load(std::memory_order_relaxed);
        t_->depth.store(d + 1, std::memory_order_relaxed);
        if (d == 0 && holding_threads()) arrived(t_);
    }
    ~Inside() {
        int d = t_->depth.load(std::memory_order_relaxed) - 1;
        t_->depth.store(d, std::memory_order_relaxed);
        if (d == 0 && holding_threads()) left();
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

private:
    Thread* t_;
};

// A package lock that this thread holds for the scope: while it does, the
// exit does not hold the thread (another thread, a dispatching one among
// them, may be waiting for that lock).
class Holding {
public:
    Holding() : t_(current()) { t_->holding.fetch_add(1, std::memory_order_relaxed); }
    ~Holding() { t_->holding.fetch_sub(1, std::memory_order_relaxed); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    Thread* t_;
};

// Where a package call is about to run the application's own code (a
// callback, a handler), or has come back from a wait: once the exit holds
// threads, an application thread that holds no package lock is held here.
// Needs the GIL.
inline void hold_if_exiting() {
    if (!holding_threads()) return;
    Thread* t = current();
    if (t->holding.load(std::memory_order_relaxed) == 0) arrived(t);
}

// Marks this thread as one of the package's own (a link's dispatching
// thread): it is never held, and the exit does not wait for it in step 4.
inline Thread* package_thread() {
    Thread* t = current();
    std::lock_guard<std::mutex> g(shared->mu);
    t->package_thread = true;
    return t;
}

// The exit stops waiting for a package thread (`t`, as package_thread()
// returned it, which may have ended since): a dispatching thread still
// inside the application's callback past the exit's bound.  From now on it
// is held as an application thread is, when it comes back into the package
// or would call the application again; it keeps its client for good, so
// the leak report is off for this exit.
inline void left_behind(Thread* t) {
    {
        std::lock_guard<std::mutex> g(shared->mu);
        for (Thread* u = shared->threads; u; u = u->next)
            if (u == t) {
                t->package_thread = false;
                break;
            }
    }
    nb::set_leak_warnings(false);
}

// Whether a wait or a web call that starts now must end at once: the exit
// has begun and this is not the thread that runs it.
inline bool cut_short() {
    if (!exiting()) return false;
    std::lock_guard<std::mutex> g(shared->mu);
    return static_cast<Thread*>(pthread_getspecific(shared->key)) != shared->exit_thread ||
           shared->exit_thread == nullptr;
}

// Lists a queue wait for the exit to wake (see kc::wait_get()); false, and
// nothing listed, when the wait must end at once.  Needs the GIL.
inline bool enlist(PyObject* queue, PyObject* mark) {
    if (cut_short()) return false;
    std::lock_guard<std::mutex> g(shared->mu);
    shared->waits.push_back({queue, mark});
    return true;
}

inline void unlist(PyObject* queue) {
    std::lock_guard<std::mutex> g(shared->mu);
    for (auto it = shared->waits.begin(); it != shared->waits.end(); ++it)
        if (it->queue == queue) {
            shared->waits.erase(it);
            return;
        }
}

// Registers a module's step of the exit.
inline void on_exit(Step step, void (*fn)()) { shared->steps[step].push_back(fn); }

// ---------------------------------------------------------------------------
// The exit step

// nanobind's leak report at exit counts the package's objects still alive
// once the interpreter has torn itself down.  That count names a fault only
// when the interpreter could reclaim everything.  A daemon thread still
// running at exit keeps its frames, and all they reach, for good: a thread
// whose target or server class was defined in the script reaches the
// script's globals, and with them every session and client held there,
// which CPython then never clears; and a thread that the exit held keeps
// what its package call held.  So when such a thread is alive at exit the
// report would list the application's own objects as leaks, and it is
// turned off for that exit; at any other exit it stays on.  The check never
// raises: an application (a tracer, a test tool) may wrap
// threading.enumerate(), so what is not a Thread is passed over, and when the
// check itself fails the report stays on.
inline void quiet_leak_report_behind_daemon_threads() {
    try {
        nb::module_ threading = nb::module_::import_("threading");
        nb::object thread = threading.attr("Thread");
        nb::object main = threading.attr("main_thread")();
        nb::object dummy = threading.attr("_DummyThread");  // a foreign thread seen by Python, never "alive" Python code
        for (nb::handle t : threading.attr("enumerate")()) {
            if (t.is(main) || !nb::isinstance(t, thread) || nb::isinstance(t, dummy)) continue;
            if (nb::bool_(t.attr("daemon")) && nb::bool_(t.attr("is_alive")())) {
                nb::set_leak_warnings(false);
                return;
            }
        }
    } catch (nb::python_error&) {  // the report stays on
    } catch (std::exception&) {
    }
}

// Runs a step; what it raises is reported as an exit callback's error is,
// and the exit goes on.
inline void run_step(void (*fn)()) {
    try {
        fn();
    } catch (nb::python_error& e) {
        e.restore();
        PyErr_WriteUnraisable(nullptr);
    } catch (std::exception&) {
    }
}

// Whether an application thread is still inside the package, not held.
// Under State::mu.
inline bool anyone_inside() {
    for (Thread* t = shared->threads; t; t = t->next)
        if (t->depth.load(std::memory_order_relaxed) > 0 && !t->parked.load() && may_hold(t)) return true;
    return false;
}

// Puts each listed wait's mark into its queue.  Needs the GIL.
inline void wake_waits() {
    std::vector<Wait> waits;
    {
        std::lock_guard<std::mutex> g(shared->mu);
        waits = shared->waits;
        for (Wait& w : waits) {
            Py_INCREF(w.queue);
            Py_INCREF(w.mark);
        }
    }
    for (Wait& w : waits) {
        PyObject* r = PyObject_CallMethod(w.queue, "put_nowait", "O", w.mark);
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
        Py_DECREF(w.queue);
        Py_DECREF(w.mark);
    }
}

// The exit step itself (atexit).  Needs the GIL.
inline void exit_step() {
    Thread* me = current();
    {
        std::lock_guard<std::mutex> g(shared->mu);
        shared->exit_thread = me;
        shared->deadline = std::chrono::steady_clock::now() + EXIT_WAIT;
        shared->phase.store(WAKING);
    }
    for (auto fn : shared->steps[WAKE]) run_step(fn);
    wake_waits();
    for (auto fn : shared->steps[CLOSE_LINKS]) run_step(fn);
    {
        std::lock_guard<std::mutex> g(shared->mu);
        shared->phase.store(HOLDING);
    }
    {
        PyThreadState* ts = PyEval_SaveThread();  // the threads need the GIL to leave
        {
            std::unique_lock<std::mutex> g(shared->mu);
            shared->changed.wait_until(g, shared->deadline, [] { return !anyone_inside(); });
        }
        PyEval_RestoreThread(ts);
    }
    for (auto fn : shared->steps[CLOSE_LOGS]) run_step(fn);
    quiet_leak_report_behind_daemon_threads();
}

// Fork hooks (pthread_atfork).  The state is locked across the fork, so
// that the child inherits it whole.  The hooks run inside fork() itself,
// where no Python code runs: the forking thread never hands the GIL over
// while the lock is held, so no thread can wait for it under the GIL (its
// holders never wait while holding it, for the GIL least of all).  The
// child has none of the parent's other threads, so none of their calls or
// waits, and it cannot know what those threads held: its leak report at
// exit is off.  The forking thread is the child's main thread.
inline void before_fork() { shared->mu.lock(); }
inline void after_fork_in_parent() { shared->mu.unlock(); }
inline void after_fork_in_child() {
    new (&shared->mu) std::mutex();
    new (&shared->changed) std::condition_variable();
    auto* me = static_cast<Thread*>(pthread_getspecific(shared->key));
    for (Thread* t = shared->threads; t;) {
        Thread* next = t->next;
        if (t != me) delete t;
        t = next;
    }
    shared->threads = me;
    if (me) me->next = nullptr;
    if (shared->exit_thread != me) shared->exit_thread = nullptr;
    shared->waits.clear();
    shared->main_ident = PyThread_get_thread_ident();
    nb::set_leak_warnings(false);
}

// Registers a module's fork hooks, which run inside fork() itself
// (pthread_atfork): `before` locks what the child must inherit whole,
// `parent` unlocks it, `child` makes it afresh.  They run for every fork of
// the process, os.fork() and a fork of C code alike, with no Python code
// between the lock and the unlock, and call nothing of Python's.  The
// befores run in the reverse order of registration: the state's, which the
// first module loaded registers, is locked last, after every lock that is
// held while it is taken.
inline void at_fork(void (*before)(), void (*parent)(), void (*child)()) {
    if (int e = pthread_atfork(before, parent, child)) {
        errno = e;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
}

// Called by every module at load, first: finds the process's state on the
// package, or makes it (the first module loaded), registering then the exit
// step and the fork hooks once for the process.
inline void attach() {
    nb::module_ package = nb::module_::import_("kestrel");
    if (nb::hasattr(package, "_boundary")) {
        shared = static_cast<State*>(PyCapsule_GetPointer(nb::getattr(package, "_boundary").ptr(), "kestrel._boundary"));
        if (!shared) throw nb::python_error();
        if (shared->layout != LAYOUT) throw nb::import_error("kestrel's modules come from different builds");
        return;
    }
    auto* s = new State;  // never freed: threads may use it until the process ends
    s->layout = LAYOUT;
    if (pthread_key_create(&s->key, &forget) != 0) throw std::runtime_error("pthread_key_create failed");
    s->main_ident = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
    shared = s;
    nb::setattr(package, "_boundary", nb::steal(PyCapsule_New(s, "kestrel._boundary", nullptr)));
    // weakref.finalize registers its own exit callback with the first
    // finalizer made, and that callback fails ("dictionary changed size
    // during iteration") when another thread makes or drops a finalizer
    // while it runs: urllib3 makes one for every connection pool, so for
    // every web call.  Registered before the exit step, it runs after it,
    // once no application thread makes web calls any more.
    nb::module_::import_("weakref").attr("finalize")(package, nb::cpp_function([] {})).attr("detach")();
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&exit_step));
    at_fork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
}

}  // namespace kc::boundary
