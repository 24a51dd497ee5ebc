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
//        then on it is held as an application thread is, and when it comes
//        back into the package from that callback (left_behind());
//     3. it holds the application's threads: from now on an application
//        thread that was running then and enters the package (its
//        outermost call), or that is about to call the application's own
//        code or comes back from a wait inside one while it holds no
//        package lock, lets the GIL go and is held for the rest of the
//        process, as CPython 3.14 holds such threads itself.  A thread
//        started later, by an exit handler that runs after this step and
//        may join it, is not held;
//     4. it waits, without the GIL, until no application thread is inside
//        the package unless held;
//     5. it closes every log, then checks whether the leak report names a
//        fault.
//   Steps 2 and 4 share one bound: the whole exit step waits at most
//   EXIT_WAIT for the application, of which step 2 leaves the last
//   LEFT_BEHIND_WAIT to step 4, for a thread that it left behind to come
//   back out of a package call made from its callback.
//   Never held: the thread that runs the exit step, the main thread, and a
//   link's dispatching thread, the package's own, unless the exit left it
//   behind.  A held thread, and one parked where the interpreter ended it,
//   counts as ended: a link's close() does not wait for its dispatching
//   thread once it is parked (package_thread()).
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

namespace kc::boundary {

namespace nb = nanobind;

// One thread that has entered the package.  Made at its first entry, freed
// when it ends (never, for a held thread).
struct Thread {
    std::atomic<int> depth{0};        // package calls it is inside; changed by the thread itself, under the GIL
    std::atomic<int> app_depth{0};    // its depth where it runs the application's code from inside the package
    std::atomic<int> holding{0};      // package locks it holds now; never held while it holds one
    std::atomic<bool> parked{false};  // held, or parked at a call that the interpreter ended, for the rest of the process
    std::atomic<bool> package_thread{false};  // a link's dispatching thread: never held; set under State::mu
    std::atomic<bool> left{false};    // a dispatching thread that the exit left behind (left_behind())
    pthread_t self = pthread_self();
    unsigned long long serial = 0;    // this record's number, never given twice in the process; set under State::mu
    void (*on_parked)(void*) = nullptr;  // told once, by the thread itself, when it is parked: its owner stops waiting
    void* parked_arg = nullptr;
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
    unsigned long long serials = 0;       // Thread::serial last given
    Thread* exit_thread = nullptr;        // the one that runs the exit step
    unsigned long main_ident = 0;         // the interpreter's main thread (signal handlers, never held); set at load and in a forked child
    std::chrono::steady_clock::time_point deadline{};  // the exit step's bound, set as it begins
    std::vector<Wait> waits;              // queue waits in progress
    std::vector<uint64_t> present;        // ids of the thread states that ran when the exit began to hold threads
    double app_interval = 0;              // the application's switch interval while the exit runs with the least; under the GIL
    bool exit_ended = false;              // the exit step has ended; under the GIL
    std::vector<void (*)()> steps[STEPS];  // registered by the modules at load
};

// Changes whenever State changes shape: modules of one build share it.
inline constexpr unsigned LAYOUT = 3;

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

// Of EXIT_WAIT, what step 4 keeps for a dispatching thread that step 2
// left behind in a callback, and that is inside a package call made from
// that callback: the call, cut by the exit, returns, and the thread is held
// when it enters the package again.
inline constexpr std::chrono::milliseconds LEFT_BEHIND_WAIT{100};

// When the exit step stops waiting for the links' dispatching threads to
// leave the application's callbacks (step 2).
inline std::chrono::steady_clock::time_point links_deadline() { return shared->deadline - LEFT_BEHIND_WAIT; }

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
        t->serial = ++shared->serials;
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

// The exit lets the GIL go while it waits, and needs it back as soon as each
// wait ends.  A thread that lets the GIL go for a moment and takes it
// straight back, over and over (a loop that prints: each flush of its
// buffer lets it go), can keep a waiting thread from it for seconds:
// CPython asks the holder to let go only once a waiting thread has waited a
// whole switch interval with no hand-over.  So the exit step runs with the
// least interval.  It puts the application's back as it ends, unless it
// leaves the application's code running on (a callback left behind, a
// thread inside the package): the exit handlers that run after it and the
// interpreter's teardown keep the least interval then, until the last such
// thread is held.  Both need the GIL.
inline void quick_hand_over() {
    try {
        nb::module_ sys = nb::module_::import_("sys");
        double interval = nb::cast<double>(sys.attr("getswitchinterval")());
        sys.attr("setswitchinterval")(1e-6);
        shared->app_interval = interval;
    } catch (nb::python_error&) {  // the interval stays as it is
    } catch (std::exception&) {
    }
}

inline void hand_over_as_before() {
    double interval = shared->app_interval;
    if (interval <= 0) return;
    shared->app_interval = 0;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // a held thread may come back with an error
    try {
        nb::module_::import_("sys").attr("setswitchinterval")(interval);
    } catch (nb::python_error&) {
    }
    PyErr_Restore(type, value, tb);
}

// Whether the application's code runs on past the exit's wait: a thread
// left behind in a callback, or one inside the package, that is not
// parked.  Under State::mu.
inline bool anyone_inside();
inline bool running_on() {
    for (Thread* t = shared->threads; t; t = t->next)
        if (t->left.load() && !t->parked.load()) return true;
    return anyone_inside();
}

// Marks `t`, this thread's record, as parked for good: the exit no longer
// waits for it, and its owner (a link waiting for its dispatching thread)
// counts it as ended.  Takes no GIL: it also runs where the interpreter
// ends the thread.
inline void mark_parked(Thread* t) {
    {
        std::lock_guard<std::mutex> g(shared->mu);
        t->parked.store(true);
    }
    shared->changed.notify_all();
    if (t->on_parked) t->on_parked(t->parked_arg);
}

// Holds this thread for the rest of the process: it lets the GIL go and
// never runs again; the process's exit ends it.  Needs the GIL.
[[noreturn]] inline void hold(Thread* t) {
    mark_parked(t);
    bool last;
    {
        std::lock_guard<std::mutex> g(shared->mu);
        last = !running_on();
    }
    if (last && shared->exit_ended) hand_over_as_before();
    PyEval_SaveThread();
    for (;;) ::pause();
}

// This thread is parked where the finalizing interpreter ended it (py.hpp's
// or_park()): the same as held, for whoever waits for it.
inline void parked_by_interpreter() {
    if (auto* t = static_cast<Thread*>(pthread_getspecific(shared->key))) mark_parked(t);
}

// Entered the package while the exit holds threads: `t`, this thread's
// record, is held if it may be and if the thread was running when the exit
// began to hold threads.  A thread started since, by an exit handler that
// runs after the package's (and may join it), is not.  Needs the GIL.
inline void arrived(Thread* t) {
    if (!may_hold(t)) return;
    uint64_t id = PyThreadState_Get()->id;
    {
        std::lock_guard<std::mutex> g(shared->mu);
        if (std::find(shared->present.begin(), shared->present.end(), id) == shared->present.end()) return;
    }
    hold(t);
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
        // A dispatching thread that the exit left behind in a callback
        // comes back into the package from that callback's code.
        if (holding_threads() && (d == 0 || (t_->left.load(std::memory_order_relaxed) &&
                                             t_->holding.load(std::memory_order_relaxed) == 0)))
            arrived(t_);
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

// The application's own code runs on this thread for the scope, called
// from inside the package: a thread left behind there is told apart from
// one inside a package call that the code made (anyone_inside()).
class InApplication {
public:
    InApplication() : t_(current()), saved_(t_->app_depth.load(std::memory_order_relaxed)) {
        t_->app_depth.store(t_->depth.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    ~InApplication() { t_->app_depth.store(saved_, std::memory_order_relaxed); }
    InApplication(const InApplication&) = delete;
    InApplication& operator=(const InApplication&) = delete;

private:
    Thread* t_;
    int saved_;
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
// `on_parked(arg)` is called if it is ever parked (left behind, then held,
// or ended by the interpreter inside a callback): its link then counts it
// as ended.  Returns the record's serial, for left_behind().
inline unsigned long long package_thread(void (*on_parked)(void*), void* arg) {
    Thread* t = current();
    std::lock_guard<std::mutex> g(shared->mu);
    t->package_thread = true;
    t->on_parked = on_parked;
    t->parked_arg = arg;
    return t->serial;
}

// The exit stops waiting for a package thread (`serial`, as package_thread()
// returned it; the thread may have ended since, and its record's memory
// may be another thread's now, so the record is found by its serial): a
// dispatching thread still inside the application's callback past the
// exit's bound.  From now on it is held as an application thread is, when
// it comes back into the package or would call the application again; it
// keeps its client for good, so the leak report is off for this exit.
inline void left_behind(unsigned long long serial) {
    {
        std::lock_guard<std::mutex> g(shared->mu);
        for (Thread* u = shared->threads; u; u = u->next)
            if (u->serial == serial) {
                u->package_thread = false;
                u->left = true;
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

// `f(ts)` of every thread state of the interpreter.  Needs the GIL, under
// which thread states are only ever added at the head of the list.
template <typename F>
auto thread_states(F f) {
    std::vector<decltype(f(nullptr))> out;
    for (PyThreadState* ts = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); ts; ts = PyThreadState_Next(ts))
        out.push_back(f(ts));
    return out;
}

// nanobind's leak report at exit counts the package's objects still alive
// once the interpreter has torn itself down.  That count names a fault only
// when the interpreter could reclaim everything.  A thread still running at
// exit keeps its frames, and all they reach, for good: a thread whose
// target or server class was defined in the script reaches the script's
// globals, and with them every session and client held there, which
// CPython then never clears; and a thread that the exit held keeps what its
// package call held.  So when such a thread is alive at exit the report
// would list the application's own objects as leaks, and it is turned off
// for that exit; at any other exit it stays on.  Two sources tell it:
// - the package's own records: a thread, other than the main one and the
//   exit's, that has called into the package and whose thread state the
//   interpreter still has (a thread that ends gives its thread state back
//   before its record goes).  threading's list can miss such a thread:
//   CPython 3.11 takes a thread whose join() a signal cut for stopped;
// - threading's list, for a daemon thread that never called the package.
//   An application (a tracer, a test tool) may wrap threading.enumerate():
//   what is not a Thread is passed over, and when the check itself fails
//   the report stays on.
// The check never raises.
inline bool package_thread_running() {
    std::vector<unsigned long> running = thread_states([](PyThreadState* ts) { return ts->thread_id; });
    std::lock_guard<std::mutex> g(shared->mu);
    for (Thread* t = shared->threads; t; t = t->next) {
        auto ident = (unsigned long)t->self;
        if (t == shared->exit_thread || ident == shared->main_ident) continue;
        if (std::find(running.begin(), running.end(), ident) != running.end()) return true;
    }
    return false;
}

inline void quiet_leak_report_behind_live_threads() {
    if (package_thread_running()) {
        nb::set_leak_warnings(false);
        return;
    }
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
// A dispatching thread left behind is inside while it is in a package call
// made from the callback it was left in.
inline bool anyone_inside() {
    for (Thread* t = shared->threads; t; t = t->next) {
        int outside = t->left.load() ? t->app_depth.load(std::memory_order_relaxed) : 0;
        if (t->depth.load(std::memory_order_relaxed) > outside && !t->parked.load() && may_hold(t)) return true;
    }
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
    quick_hand_over();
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
        std::vector<uint64_t> present = thread_states([](PyThreadState* ts) { return ts->id; });
        std::lock_guard<std::mutex> g(shared->mu);
        shared->present = std::move(present);
        shared->phase.store(HOLDING);
    }
    {
        bool on;
        PyThreadState* ts = PyEval_SaveThread();  // the threads need the GIL to leave
        {
            std::unique_lock<std::mutex> g(shared->mu);
            shared->changed.wait_until(g, shared->deadline, [] { return !anyone_inside(); });
            on = running_on();
        }
        PyEval_RestoreThread(ts);
        if (!on) hand_over_as_before();
    }
    for (auto fn : shared->steps[CLOSE_LOGS]) run_step(fn);
    quiet_leak_report_behind_live_threads();
    shared->exit_ended = true;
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
    shared->present.clear();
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
