// Per-minute request counter of the trading and account clients.
//
// The state lives in four instance attributes, read and written at each call
// so that what an application or a test assigns takes effect.  The window is
// timed with the interpreter's monotonic clock (`time.monotonic`, looked up
// through this module's `time` at each call): a wall clock that is set back
// must not hold a full window shut for hours.
#include "common/py.hpp"

namespace {

const char* const MODULE = "kestrel.core.limiter";

struct Limiter {};

// Milliseconds of the monotonic clock, as a float, not rounded.
nb::object now_ms() {
    nb::object seconds = kc::module_attr(MODULE, "time").attr("monotonic")();
    return seconds * nb::int_(1000);
}

bool check_count_by_minute(nb::handle self) {
    nb::object maximum = self.attr("_Countm_MAX");
    nb::object zero = nb::int_(0);
    if (maximum.equal(zero)) return true;

    nb::object now = now_ms();
    if (self.attr("_start_time").is_none()) nb::setattr(self, "_start_time", now);
    nb::object elapsed = now - self.attr("_start_time");
    nb::object window_end = self.attr("_minute_MAX") - nb::int_(1);
    if (elapsed > window_end) {
        nb::setattr(self, "_Countm", zero);
        nb::setattr(self, "_start_time", now);
        elapsed = zero;
    }
    if (self.attr("_Countm").equal(zero)) {
        nb::setattr(self, "_start_time", now);
        elapsed = zero;
    }
    bool allowed = self.attr("_Countm") < maximum;
    if (allowed) nb::setattr(self, "_Countm", self.attr("_Countm") + nb::int_(1));

    std::string trace = "ms : " + kc::str(elapsed) + " count = " + kc::str(self.attr("_Countm"));
    self.attr("onTracem")(kc::text(trace));
    return allowed;
}

}  // namespace

NB_MODULE(limiter, m) {
    kc::module_setup(m, "Per-minute request limiter.");
    nb::setattr(m, "time", nb::module_::import_("time"));

    nb::class_<Limiter>(m, "Limiter", nb::dynamic_attr(), "Counts requests in a one-minute window and refuses those over the maximum (0: no maximum).")
        .def(
            "__init__",
            [](nb::pointer_and_handle<Limiter> self, nb::handle countm_max) {
                new (self.p) Limiter();
                nb::setattr(self.h, "_Countm_MAX", countm_max);
                nb::setattr(self.h, "_minute_MAX", nb::int_(60000));
                nb::setattr(self.h, "_Countm", nb::int_(0));
                nb::setattr(self.h, "_start_time", nb::none());
            },
            "countm_max"_a.none(), kc::entry)
        .def("check_count_by_minute", &check_count_by_minute,
             "True when a request may go ahead in the current one-minute window (then it is "
             "counted), False when the window's maximum is reached.", kc::entry)
        .def(
            "onTracem",
            [](nb::handle, nb::handle message) {  // the write may wait (a pipe, a terminal)
                kc::call_waiting(nb::module_::import_("builtins").attr("print"), nb::make_tuple(message));
            },
            "message"_a.none(), "Write one trace line to standard output.", kc::entry);
}
