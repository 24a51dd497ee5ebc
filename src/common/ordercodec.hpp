// Order codec: the engine that the domestic codec (HomeCodec) and the
// foreign codec (FLogic) share.  Each codec module is a table (its field
// lists, record class names, function code) over this engine.
//
// What the engine guarantees:
// - Sequence numbers are the prefix `_beginseq` followed by a serial that
//   only rises, zero-filled to four digits.  A number that would not fit the
//   10-byte sequence field of the frame header is refused (OverflowError),
//   never cut, so two orders never share a number.
// - An order message is checked before a sequence number is drawn: no field
//   may hold a control character (the body separator 0x01 among them), the
//   price must be a plain decimal number and the quantity a whole number
//   that fits 64 bits.  Each field is read once; the order record keeps a
//   quantity as an int whatever type carried its digits, so every order
//   sent can be followed by its reports.  A price that str() writes with an
//   exponent (a float below 1e-4, say) goes into the body and the signed
//   text in plain decimal digits, so an order the codec keeps at such a
//   price can always be cancelled and changed.
// - The order maps and the records in them change under one lock per codec
//   (`Core::maps`).  A thread that has to wait for it waits without the GIL;
//   it is never held across an application callback (the codec calls none).
// - Every report step reads and checks all it needs before it changes a
//   record, so a report that fails (a missing field, a quantity that
//   overflows) leaves the records as they were; a quantity that a step
//   stores must fit 64 bits, so one bad report never stops the order's
//   later reports and fills.
// - A fill is filed under its execution id only once it has been applied to
//   its order record; an empty execution id is never taken for a repeat.
//   A fill finds its order by the report's sequence number stripped of
//   blanks, as the answers to orders do, so a fill that comes before the
//   order's acknowledgement updates the pending order instead of starting a
//   second record.
// - A change or cancellation whose frame could not be sent can be taken
//   back (`revert`): the order record gets back the status, trail and
//   fields that it had before the attempt.
#pragma once

#include "common/fieldconv.hpp"
#include "common/recordcall.hpp"
#include "common/traderecords.hpp"

#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace kc::codec {

// ---------------------------------------------------------------------------
// Vocabulary shared by both codecs.

inline constexpr const char* START = "STAR";
inline constexpr const char* ORDERING = "委託中";
inline constexpr const char* ORDERINGCANCEL = "取消中";
inline constexpr const char* ORDERINGDEL = "減量中";
inline constexpr const char* ORDERINGCHANGE = "改價中";

inline constexpr const char* NEW_ORDER = "0";
inline constexpr const char* CANCEL_ORDER = "4";
inline constexpr const char* DELETE_ORDER = "5";
inline constexpr const char* CHANGE_ORDER = "m";
inline constexpr const char* ERROR_REPLY = "8";
inline constexpr const char* PART_MATCH = "1";
inline constexpr const char* FULL_MATCH = "2";

// A record with this status code keeps its status (and, for order reports,
// its trail) whatever later reports say.
inline constexpr const char* FROZEN = "9948";

struct Pair {
    const char* status;
    const char* code;
};
inline constexpr Pair ORDERED{"委託成功", "0000"};
inline constexpr Pair ORDEREDDEL{"減量成功", "0001"};
inline constexpr Pair ORDEREDCANCEL{"刪單成功", "0002"};
inline constexpr Pair MATCHEDPART{"部份成交", "0003"};
inline constexpr Pair MATCHED{"完全成交", "0004"};
inline constexpr Pair ORDEREDCHANGE{"改價成功", "0006"};

// The class constants of a codec, in declared order.
struct Constant {
    const char* name;
    const char* value;
};
inline constexpr Constant CONSTANTS[] = {
    {"START", START},
    {"ORDERING", ORDERING},
    {"ORDERINGCANCEL", ORDERINGCANCEL},
    {"ORDERINGDEL", ORDERINGDEL},
    {"ORDERINGCHANGE", ORDERINGCHANGE},
    {"ORDERED", ORDERED.status},
    {"ORDEREDCANCEL", ORDEREDCANCEL.status},
    {"ORDEREDDEL", ORDEREDDEL.status},
    {"ORDEREDCHANGE", ORDEREDCHANGE.status},
    {"MATCHED", MATCHED.status},
    {"MATCHEDPART", MATCHEDPART.status},
    {"ORDERED_CODE", ORDERED.code},
    {"ORDEREDCANCEL_CODE", ORDEREDCANCEL.code},
    {"ORDEREDDEL_CODE", ORDEREDDEL.code},
    {"ORDEREDCHANGE_CODE", ORDEREDCHANGE.code},
    {"MATCHED_CODE", MATCHED.code},
    {"MATCHEDPART_CODE", MATCHEDPART.code},
    {"ERR1", "委託傳送失敗"},
    {"ERR1_CODE", "ERR1"},
    {"ERR3", "驗章失敗"},
    {"ERR3_CODE", "ERR3"},
    {"ERR2", "尚未開盤,委託傳送失敗"},
    {"ERR2_CODE", "ERR2"},
    {"ERR5", "已收盤,委託傳送失敗"},
    {"ERR5_CODE", "ERR5"},
    {"NEW_ORDER", NEW_ORDER},
    {"CANCEL_ORDER", CANCEL_ORDER},
    {"DELETE_ORDER", DELETE_ORDER},
    {"CHANGE_ORDER", CHANGE_ORDER},
    {"ERROR_REPLY", ERROR_REPLY},
    {"PART_MATCH", PART_MATCH},
    {"FULL_MATCH", FULL_MATCH},
    {"ODRSRC", "s"},
    {"ODRMEDIA", ""},
    {"ORDER_SRC", "A"},
    {"INFOR_SRC", "999"},
};

// Width of the sequence field of a trading frame's header.
inline constexpr size_t SEQ_FIELD = 10;
// Digits that a serial has at least.
inline constexpr size_t SEQ_DIGITS = 4;

// ---------------------------------------------------------------------------
// A codec's table.

// Where a field of a record that `order_send` starts comes from.
enum class From { seq, time, stamp, date, msg, zero, start, ordering, sent };

struct Take {
    const char* attr;
    From from = From::msg;
};

// A record field copied from a report field (`report` null: the same name;
// `report` "": the current time stamp).
struct Copy {
    const char* attr;
    const char* report = nullptr;
};

struct CodecSpec {
    const char* module;            // dotted name; record classes and helpers are looked up there at use
    const char* order_record;      // class name of the order record
    const char* match_record;      // class name of the fill record
    const char* function;          // ServiceSpec attribute naming the order function code
    std::vector<const char*> body;         // message fields, in body order
    std::vector<const char*> signed_text;  // message fields of the text to sign
    std::vector<const char*> prices;       // message fields that must be decimal numbers
    std::vector<const char*> quantities;   // message fields that must be whole numbers
    std::vector<Take> new_order;           // record of a new order, in order of setting
    std::vector<const char*> change_fields; // taken from a price change onto the order's record
    bool change_note = true;               // the message's `note` goes onto the order's record
    std::vector<const char*> reply_base;   // copied onto a record that an order report starts
    std::vector<const char*> reply_tail;   // copied onto the record by every order report
    const char* reply_stripped;            // the tail field that is stripped of blanks
    std::vector<Copy> fill;                // the fill record, in order of setting
    std::vector<Copy> fill_order;          // copied onto an order record that a fill starts
};

// ---------------------------------------------------------------------------
// Shared state of one codec object.

// A change that order_send applied to a record, kept so that a failed send
// can take it back.
struct Applied {
    std::string seq;
    nb::object record;
    std::vector<std::pair<nb::str, nb::object>> before;  // field, value before
    std::vector<std::pair<nb::str, nb::object>> after;   // field, value set
};

struct Core {
    std::mutex maps;                 // the order maps and their records
    std::mutex serial_lock;          // `serial` only; nothing else runs under it
    unsigned long long serial = 0;   // the serial of the last number handed out
    std::deque<Applied> applied;     // the latest changes sent, newest last (bounded)
};

inline constexpr size_t APPLIED_KEPT = 64;

// Takes `Core::maps`, waiting without the GIL when another thread holds it.
class MapsLock {
    boundary::Holding holding_;  // before the lock, so released after it
    std::unique_lock<std::mutex> lock_;

public:
    explicit MapsLock(Core& core) : lock_(core.maps, std::defer_lock) {
        if (!lock_.try_lock()) {
            kc::released unlocked;
            lock_.lock();
        }
    }
};

// ---------------------------------------------------------------------------
// Small Python helpers.

[[noreturn]] inline void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw nb::python_error();
}

// The interned text of a string literal of the tables (attribute names,
// constant texts): only literals, whose addresses identify them, may be
// passed.  Needs the GIL.
inline PyObject* key(const char* name) {
    static std::unordered_map<const char*, PyObject*> keys;  // lives as long as the process
    auto it = keys.find(name);
    if (it != keys.end()) return it->second;
    PyObject* k = PyUnicode_InternFromString(name);
    if (!k) throw nb::python_error();
    keys.emplace(name, k);
    return k;
}

// A constant text of the codec (a string literal), as one shared object.
inline nb::object text(const char* literal) { return nb::borrow(key(literal)); }

inline nb::object get(nb::handle o, const char* name) {
    PyObject* v = PyObject_GetAttr(o.ptr(), key(name));
    if (!v) throw nb::python_error();
    return nb::steal(v);
}
inline void put(nb::handle o, const char* name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), key(name), value.ptr()) != 0) throw nb::python_error();
}

// A name of the codec module's namespace, looked up at each use so that an
// application or a test can replace it there.
inline nb::object module_name(const char* module, const char* name) {
    static std::unordered_map<const char*, PyObject*> modules;  // the module objects, kept for the process
    auto it = modules.find(module);
    if (it == modules.end()) it = modules.emplace(module, nb::module_::import_(module).release().ptr()).first;
    return get(it->second, name);
}

inline bool is_text(nb::handle o, const char* value) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), value) == 0;
}
inline bool empty_text(nb::handle o) { return PyUnicode_Check(o.ptr()) && PyUnicode_GET_LENGTH(o.ptr()) == 0; }

// The text of `o` (must be a str), for a record field that the codec reads
// as text.
inline nb::str need_text(nb::handle o, const char* what) {
    if (!PyUnicode_Check(o.ptr()))
        raise(PyExc_TypeError, std::string(what) + " must be text, not " + Py_TYPE(o.ptr())->tp_name);
    return nb::borrow<nb::str>(o);
}

inline nb::str strip(nb::handle o, const char* what) {
    need_text(o, what);
    return nb::borrow<nb::str>(o.attr("strip")());
}

// A quantity as a C++ integer; a value that is no integer or does not fit
// 64 bits is refused before anything changes.
inline long long quantity(nb::handle o, const char* what) {
    if (!PyLong_Check(o.ptr()) || PyBool_Check(o.ptr()))
        raise(PyExc_TypeError, std::string(what) + " must be an integer, not " + Py_TYPE(o.ptr())->tp_name);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (overflow) raise(PyExc_OverflowError, std::string(what) + " is too large");
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

struct Math {
    static long long add(long long a, long long b) {
        long long r;
        if (__builtin_add_overflow(a, b, &r)) raise(PyExc_OverflowError, "order quantities overflow");
        return r;
    }
    static long long sub(long long a, long long b) {
        long long r;
        if (__builtin_sub_overflow(a, b, &r)) raise(PyExc_OverflowError, "order quantities overflow");
        return r;
    }
};

// The platform's own `datetime.datetime`, recognised by identity.
inline PyObject* platform_datetime() {
    static PyObject* cls = nb::object(nb::module_::import_("datetime").attr("datetime")).release().ptr();  // kept for the process
    return cls;
}

// The time stamps of one codec operation, through the module's `datetime`,
// looked up at every stamp.  While that name holds the platform's own class,
// the local time is read here instead, once per operation, and formatted as
// `datetime.now().strftime(format)` would (the same clock and the same local
// time conversion, for the digit-only formats below): the stamps of one
// record then agree to the second.  A replacement is called for every stamp.
class Clock {
    const CodecSpec& spec_;
    bool read_ = false;
    struct tm tm_{};

public:
    explicit Clock(const CodecSpec& spec) : spec_(spec) {}

    nb::object now(const char* format) {
        nb::object dt = module_name(spec_.module, "datetime");
        if (dt.ptr() != platform_datetime()) return dt.attr("now")().attr("strftime")(format);
        if (!read_) {
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            time_t secs = ts.tv_sec;
            if (!localtime_r(&secs, &tm_)) {
                PyErr_SetFromErrno(PyExc_OSError);
                throw nb::python_error();
            }
            read_ = true;
        }
        char buf[64];
        size_t n = std::strftime(buf, sizeof buf, format, &tm_);
        return nb::str(buf, n);
    }
    nb::object stamp() { return now("%Y-%m-%d %H:%M:%S"); }
};

// ---------------------------------------------------------------------------
// Message texts.

inline bool listed(const std::vector<const char*>& names, const char* f) {
    for (const char* n : names)
        if (std::strcmp(n, f) == 0) return true;
    return false;
}

// Exponents beyond any float's, which are left for the decimal check to
// refuse rather than written out digit by digit.
inline constexpr long long EXPONENT_MAX = 400;

// A number written with an exponent ("4.5e-05", "1E+2") in plain decimal
// digits ("0.000045", "100"); any other text comes back unchanged.
inline std::string plain_decimal(const std::string& s) {
    size_t e = s.find_first_of("eE");
    if (e == std::string::npos) return s;
    size_t i = 0;
    bool negative = i < e && s[i] == '-';
    if (i < e && (s[i] == '-' || s[i] == '+')) ++i;
    std::string digits;
    long long point = -1;  // digits before the decimal point
    for (; i < e; ++i) {
        if (s[i] >= '0' && s[i] <= '9')
            digits += s[i];
        else if (s[i] == '.' && point < 0)
            point = (long long)digits.size();
        else
            return s;
    }
    if (digits.empty()) return s;
    if (point < 0) point = (long long)digits.size();
    size_t j = e + 1;
    bool down = j < s.size() && s[j] == '-';
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
    if (j == s.size()) return s;
    long long exponent = 0;
    for (; j < s.size(); ++j) {
        if (s[j] < '0' || s[j] > '9') return s;
        exponent = exponent * 10 + (s[j] - '0');
        if (exponent > EXPONENT_MAX) return s;
    }
    point += down ? -exponent : exponent;
    while (digits.size() > 1 && digits[0] == '0' && point > 1) digits.erase(0, 1), --point;
    std::string out = negative ? "-" : "";
    if (point <= 0)
        out += "0." + std::string((size_t)-point, '0') + digits;
    else if ((size_t)point >= digits.size())
        out += digits + std::string((size_t)point - digits.size(), '0');
    else
        out += digits.substr(0, (size_t)point) + "." + digits.substr((size_t)point);
    return out;
}

// The text of a message field's value: a str unchanged, anything else as
// str(), except that a price which str() writes with an exponent (a float
// below 1e-4 or from 1e16 on, a Decimal) is written in plain decimal
// digits: every price the codec keeps, a report's float included, can be
// sent again, and the signed text and the body say the same.
inline nb::str value_text(const CodecSpec& spec, const char* name, nb::handle v) {
    if (PyUnicode_Check(v.ptr())) return nb::borrow<nb::str>(v);
    nb::str t = nb::str(v);
    if (!listed(spec.prices, name)) return t;
    std::string s(kc::utf8_view(t));
    std::string plain = plain_decimal(s);
    if (plain == s) return t;
    return nb::str(plain.data(), plain.size());
}

inline nb::str field_text(const CodecSpec& spec, nb::handle obj, const char* name) {
    return value_text(spec, name, get(obj, name));
}

// The text to sign: each field followed by one blank.
inline nb::str signed_text(const CodecSpec& spec, nb::handle obj) {
    std::string out;
    for (const char* f : spec.signed_text) {
        out += kc::utf8_view(field_text(spec, obj, f));
        out += ' ';
    }
    return nb::str(out.data(), out.size());
}

// The order body: each field in UTF-8 followed by the byte 0x01.
inline nb::bytes body_bytes(const CodecSpec& spec, nb::handle obj) {
    std::string out;
    for (const char* f : spec.body) {
        out += kc::utf8_view(field_text(spec, obj, f));
        out += '\x01';
    }
    return nb::bytes(out.data(), out.size());
}

inline bool has_control(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 && (unsigned char)s[i + 1] <= 0x9f)
            return true;
    }
    return false;
}

// A plain decimal: optional minus, digits, optionally a point and digits.
inline bool is_decimal(std::string_view s, bool whole) {
    size_t i = 0;
    if (!whole && i < s.size() && s[i] == '-') ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (digits == 0) return false;
    if (i == s.size()) return true;
    if (whole || s[i] != '.') return false;
    ++i;
    size_t frac = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac;
    return frac > 0 && i == s.size();
}

// An order message as checked, each field read once: the body, and each
// body field's value as the order record keeps it.
struct Checked {
    nb::bytes body;
    std::vector<std::pair<const char*, nb::object>> values;  // in body order

    // The value of body field `f`, or an invalid object for a field the body lacks.
    nb::object value(const char* f) const {
        for (const auto& [name, v] : values)
            if (std::strcmp(name, f) == 0) return v;
        return nb::object();
    }
};

// Checks every field of an order message that goes on the wire and returns
// the body built from exactly the texts checked.  A price given as text is
// kept as a float, any other as given; a quantity is kept as the int its
// digits make, whatever type carried them, and must fit 64 bits: the
// report steps compute with it, so an order the codec could not follow is
// never sent.
inline Checked checked_body(const CodecSpec& spec, nb::handle obj) {
    Checked c;
    std::string out;
    for (const char* f : spec.body) {
        nb::object v = get(obj, f);
        nb::str t = value_text(spec, f, v);
        std::string_view s = kc::utf8_view(t);
        if (has_control(s))
            raise(PyExc_ValueError, std::string("order field '") + f + "' holds a control character");
        bool price = listed(spec.prices, f), qty = listed(spec.quantities, f);
        if ((price || qty) && (PyBool_Check(v.ptr()) || !is_decimal(s, qty)))
            raise(PyExc_ValueError, std::string("order field '") + f + "' must be " +
                                        (qty ? "a whole number" : "a decimal number") + ", not " +
                                        kc::repr(v));
        nb::object kept = v;
        if (price && PyUnicode_Check(v.ptr())) {
            kept = nb::steal(PyFloat_FromString(v.ptr()));
            if (!kept.is_valid()) throw nb::python_error();
        } else if (qty) {
            kept = nb::steal(PyLong_FromString(std::string(s).c_str(), nullptr, 10));
            if (!kept.is_valid()) throw nb::python_error();
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(kept.ptr(), &overflow);
            if (overflow)
                raise(PyExc_ValueError, std::string("order field '") + f + "' does not fit 64 bits: " +
                                            kc::repr(v));
            if (PyLong_CheckExact(v.ptr())) kept = v;
        }
        c.values.emplace_back(f, kept);
        out += s;
        out += '\x01';
    }
    c.body = nb::bytes(out.data(), out.size());
    return c;
}

// ---------------------------------------------------------------------------
// Sequence numbers.

inline std::string next_seq(Core& core, nb::handle self) {
    nb::object prefix = get(self, "_beginseq");
    if (!PyUnicode_Check(prefix.ptr()))
        raise(PyExc_TypeError, std::string("_beginseq must be text, not ") + Py_TYPE(prefix.ptr())->tp_name);
    std::string p(kc::utf8_view(prefix));
    if (p.size() + SEQ_DIGITS > SEQ_FIELD)
        raise(PyExc_OverflowError, "sequence prefix '" + p + "' leaves no room for a serial in the " +
                                       std::to_string(SEQ_FIELD) + "-byte sequence field");
    unsigned long long limit = 1;
    for (size_t i = p.size(); i < SEQ_FIELD; ++i) limit *= 10;
    unsigned long long serial;
    {
        std::lock_guard<std::mutex> hold(core.serial_lock);
        if (core.serial + 1 >= limit)
            serial = 0;
        else
            serial = ++core.serial;
    }
    if (serial == 0)
        raise(PyExc_OverflowError, "sequence numbers are used up: the next serial after prefix '" + p +
                                       "' does not fit the " + std::to_string(SEQ_FIELD) +
                                       "-byte sequence field");
    std::string digits = std::to_string(serial);
    if (digits.size() < SEQ_DIGITS) digits.insert(0, SEQ_DIGITS - digits.size(), '0');
    return p + digits;
}

inline unsigned long long get_serial(Core& core) {
    std::lock_guard<std::mutex> hold(core.serial_lock);
    return core.serial;
}
inline void set_serial(Core& core, nb::handle value) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        raise(PyExc_TypeError, "_order_current_serial must be an integer");
    unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    std::lock_guard<std::mutex> hold(core.serial_lock);
    core.serial = v;
}

// ---------------------------------------------------------------------------
// The codec's maps.

inline void set_map_attrs(nb::handle self) {
    for (const char* m : {"_SeqData", "_NewSeqData", "_ordernoData", "_matchData", "_NetWorkihomerecs"})
        put(self, m, nb::dict());
}
inline nb::dict map(nb::handle self, const char* name) {
    nb::object m = get(self, name);
    if (!PyDict_Check(m.ptr())) raise(PyExc_TypeError, std::string(name) + " must be a dict");
    return nb::borrow<nb::dict>(m);
}
// The entry under `key`, or an invalid object.
inline nb::object lookup(nb::handle self, const char* name, nb::handle key) {
    nb::dict m = map(self, name);
    PyObject* v = PyDict_GetItemWithError(m.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::object();
}
inline void file(nb::handle self, const char* name, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(map(self, name).ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// ---------------------------------------------------------------------------
// order_send

enum class Action { none, fresh, cancel, change, reduce };

inline Action action_of(nb::handle exectype) {
    if (is_text(exectype, NEW_ORDER)) return Action::fresh;
    if (is_text(exectype, CANCEL_ORDER)) return Action::cancel;
    if (is_text(exectype, "M") || is_text(exectype, CHANGE_ORDER)) return Action::change;
    if (is_text(exectype, DELETE_ORDER)) return Action::reduce;
    return Action::none;
}

// The checked value of a message field that a record takes.
inline nb::object msg_value(const Checked& msg, const char* f) {
    nb::object v = msg.value(f);
    if (!v.is_valid()) throw std::logic_error(std::string("record field '") + f + "' is not a message field");
    return v;
}

// Records a new order pending under `seq`.
inline void record_new(const CodecSpec& spec, nb::handle self, const Checked& msg, const nb::str& seq) {
    nb::object rec = module_name(spec.module, spec.order_record)();
    Clock clock(spec);
    for (const Take& t : spec.new_order) {
        nb::object v;
        switch (t.from) {
            case From::seq: v = seq; break;
            case From::time: v = clock.now("%H:%M:%S"); break;
            case From::stamp: v = clock.stamp(); break;
            case From::date: v = clock.now("%Y%m%d"); break;
            case From::zero: v = nb::int_(0); break;
            case From::start: v = text(START); break;
            case From::ordering: v = text(ORDERING); break;
            case From::sent: v = text("1"); break;
            case From::msg: v = msg_value(msg, t.attr); break;
        }
        put(rec, t.attr, v);
    }
    file(self, "_SeqData", seq, rec);
}

// Puts the pending status of a change on the order's record, remembering
// what it replaced.
inline void record_change(const CodecSpec& spec, Core& core, nb::handle self, const Checked& msg, Action action,
                          const nb::str& seq) {
    nb::object orderno = msg_value(msg, "orderno");
    nb::dict known = map(self, "_ordernoData");
    nb::object rec = nb::steal(PyObject_GetItem(known.ptr(), orderno.ptr()));  // KeyError when unknown
    if (!rec.is_valid()) throw nb::python_error();

    std::vector<std::pair<const char*, nb::object>> sets;
    if (action == Action::cancel) {
        sets = {{"rawstatus", text("1")},
                {"statuscode", text(ORDEREDCANCEL.code)},
                {"orderstatus", text(ORDERINGCANCEL)}};
    } else if (action == Action::change) {
        sets = {{"rawstatus", text("1")}};
        for (const char* f : spec.change_fields) sets.emplace_back(f, msg_value(msg, f));
        sets.emplace_back("statuscode", text(ORDEREDCHANGE.code));
        sets.emplace_back("orderstatus", text(ORDERINGCHANGE));
    } else {
        sets = {{"statuscode", text(START)}, {"orderstatus", text(ORDERINGDEL)}};
    }
    if (spec.change_note) sets.emplace_back("note", msg_value(msg, "note"));
    Applied a;
    a.seq = kc::utf8(seq);
    a.record = rec;
    for (auto& [name, value] : sets) {
        nb::str key(name);
        a.before.emplace_back(key, nb::getattr(rec, key, nb::none()));
        a.after.emplace_back(key, value);
    }
    for (auto& [name, value] : sets) put(rec, name, value);
    file(self, "_NewSeqData", seq, rec);
    core.applied.push_back(std::move(a));
    while (core.applied.size() > APPLIED_KEPT) core.applied.pop_front();
}

// order_send(obj) -> (seq, frame, plain frame)
inline nb::tuple order_send(const CodecSpec& spec, Core& core, nb::handle self, nb::handle obj) {
    Checked msg = checked_body(spec, obj);
    Action action = action_of(msg_value(msg, "exectype"));
    nb::str seq(next_seq(core, self).c_str());
    nb::object service = module_name(spec.module, "ServiceSpec");
    std::string_view seq_bytes = kc::utf8_view(seq);
    nb::object framed = service.attr("msg")(service.attr(spec.function), nb::bytes(seq_bytes.data(), seq_bytes.size()), msg.body);
    nb::object items = nb::steal(PySequence_Tuple(framed.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    if (PyTuple_GET_SIZE(items.ptr()) != 2)
        raise(PyExc_ValueError, "ServiceSpec.msg must give two values, not " +
                                    std::to_string(PyTuple_GET_SIZE(items.ptr())));
    {
        MapsLock hold(core);
        if (action == Action::fresh)
            record_new(spec, self, msg, seq);
        else if (action != Action::none)
            record_change(spec, core, self, msg, action, seq);
    }
    return nb::make_tuple(seq, nb::borrow(PyTuple_GET_ITEM(items.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(items.ptr(), 1)));
}

// Takes back the pending status that order_send put on an order record for
// the change numbered `seq`, when nothing has changed those fields since.
// True when the record was restored.
inline bool revert(Core& core, nb::handle self, nb::handle seq) {
    std::string wanted = kc::utf8(nb::str(seq));
    MapsLock hold(core);
    for (auto it = core.applied.rbegin(); it != core.applied.rend(); ++it) {
        if (it->seq != wanted) continue;
        bool untouched = true;
        for (auto& [name, value] : it->after) {
            nb::object now_value = nb::getattr(it->record, name, nb::none());
            if (!now_value.is(value)) untouched = false;
        }
        bool restored = false;
        if (untouched) {
            for (auto& [name, value] : it->before) nb::setattr(it->record, name, value);
            nb::dict pending = map(self, "_NewSeqData");
            nb::str k(wanted.c_str());
            if (PyDict_GetItemWithError(pending.ptr(), k.ptr()) == it->record.ptr())
                PyDict_DelItem(pending.ptr(), k.ptr());
            if (PyErr_Occurred()) throw nb::python_error();
            restored = true;
        }
        core.applied.erase(std::next(it).base());
        return restored;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Order reports

enum class Kind { fresh, cancel, reduce, change, error, other };

inline Kind kind_of(nb::handle exectype) {
    if (is_text(exectype, NEW_ORDER)) return Kind::fresh;
    if (is_text(exectype, CANCEL_ORDER)) return Kind::cancel;
    if (is_text(exectype, DELETE_ORDER)) return Kind::reduce;
    if (is_text(exectype, CHANGE_ORDER)) return Kind::change;
    if (is_text(exectype, ERROR_REPLY)) return Kind::error;
    return Kind::other;
}

// The status an order report leaves: a pair, the report's own, or none.
struct Status {
    enum { keep, pair, report } how = keep;
    Pair value{};
    static Status of(Pair p) { return {pair, p}; }
    static Status from_report() { return {report, {}}; }
};

struct Qty {
    long long orderqty, matchqty, delqty, nomatchqty;
};

// Status of a held record whose trail holds no "e".
inline Status table_a(Kind k, const Qty& q, nb::handle cond) {
    bool r = is_text(cond, "R");
    switch (k) {
        case Kind::fresh: return Status::of(ORDERED);
        case Kind::cancel:
        case Kind::reduce:
            if (q.matchqty > 0) {
                if (r && k == Kind::reduce) return Status::of(ORDEREDDEL);
                return Status::of(ORDEREDCANCEL);
            }
            if (k == Kind::cancel || q.nomatchqty == 0) return Status::of(ORDEREDCANCEL);
            return Status::of(ORDEREDDEL);
        case Kind::change:
            if (q.matchqty > 0) return Status::of(Math::sub(q.orderqty, q.matchqty) > 0 ? ORDEREDCHANGE : MATCHED);
            return Status::of(ORDEREDCHANGE);
        case Kind::error: return Status::from_report();
        case Kind::other: return {};
    }
    return {};
}

// Status of a held record whose trail holds an "e" (a fill came first).
inline Status table_b(Kind k, const Qty& q, nb::handle cond) {
    bool r = is_text(cond, "R"), iorf = is_text(cond, "I") || is_text(cond, "F");
    long long open = Math::sub(q.orderqty, q.matchqty);
    switch (k) {
        case Kind::fresh:
            if (r) {
                if (q.matchqty > 0) return Status::of(open > 0 ? MATCHEDPART : MATCHED);
                return q.delqty == 0 ? Status::of(ORDERED) : Status{};
            }
            if (iorf) {
                if (q.matchqty > 0) return Status::of(open > 0 ? ORDEREDCANCEL : MATCHED);
                return Status::of(ORDEREDCANCEL);
            }
            return {};
        case Kind::cancel: return iorf ? Status::of(ORDEREDCANCEL) : Status{};
        case Kind::change:
            if (iorf) return Status::of(open == 0 ? MATCHED : ORDEREDCANCEL);
            if (r) {
                if (q.matchqty > 0) return Status::of(open == 0 ? MATCHED : ORDEREDCHANGE);
                return Status::of(ORDEREDCHANGE);
            }
            return {};
        default: return {};
    }
}

// Status of a record that the report starts.
inline Status table_c(Kind k, const Qty& q) {
    long long open = Math::sub(q.orderqty, q.matchqty);
    switch (k) {
        case Kind::fresh: return Status::of(ORDERED);
        case Kind::cancel:
        case Kind::reduce:
            if (q.matchqty > 0) return Status::of(open > 0 ? MATCHEDPART : MATCHED);
            return Status::of(k == Kind::cancel ? ORDEREDCANCEL : ORDEREDDEL);
        case Kind::change:
            return Status::of(q.matchqty > 0 && open > 0 ? MATCHEDPART : ORDEREDCHANGE);
        case Kind::error: return Status::from_report();
        case Kind::other: return {};
    }
    return {};
}

// A field of the order record that the report steps compute with.
inline bool record_quantity(const char* f) {
    for (const char* q : {"orderqty", "matchqty", "delqty", "nomatchqty"})
        if (std::strcmp(q, f) == 0) return true;
    return false;
}

inline Qty record_qty(nb::handle rec) {
    return {quantity(get(rec, "orderqty"), "orderqty"), quantity(get(rec, "matchqty"), "matchqty"),
            quantity(get(rec, "delqty"), "delqty"), quantity(get(rec, "nomatchqty"), "nomatchqty")};
}

// The marks an order report appends to a trail.
inline std::string marks(Kind k, bool held, const std::string& trail) {
    switch (k) {
        case Kind::fresh: return "2";
        case Kind::cancel:
        case Kind::reduce:
        case Kind::change: return trail.find('2') == std::string::npos ? "3E" : "3";
        case Kind::error: return held ? "5" : "";
        case Kind::other: return "";
    }
    return "";
}

// The sequence text used to find and file an order: the header's sequence
// without surrounding blanks.
inline nb::str seq_key(nb::handle seq) { return strip(seq, "seq"); }

// parse_reply(obj, seq) -> the order record
inline nb::object parse_reply(const CodecSpec& spec, Core& core, nb::handle self, nb::handle obj, nb::handle seq) {
    MapsLock hold(core);
    nb::str key = seq_key(seq);
    nb::object oriseq = get(obj, "oriseq"), orderno = get(obj, "orderno");
    Kind k = kind_of(get(obj, "exectype"));
    nb::object cond = get(obj, "ordercondition");
    nb::object orinet = get(obj, "orinetworkid");
    bool counted = k != Kind::error;
    long long bef = 0, leaves = 0;
    if (counted) {
        leaves = quantity(get(obj, "leavesqty"), "leavesqty");
        if (k == Kind::cancel || k == Kind::reduce) bef = quantity(get(obj, "befsqty"), "befsqty");
    }
    // Everything copied at the end is read (and checked) first.
    std::vector<std::pair<const char*, nb::object>> tail;
    for (const char* f : spec.reply_tail) {
        nb::object v = get(obj, f);
        if (std::strcmp(f, spec.reply_stripped) == 0) v = strip(v, f);
        if (record_quantity(f)) quantity(v, f);  // later steps compute with it
        tail.emplace_back(f, v);
    }
    Status status;
    nb::object report_status, report_code;
    if (k == Kind::error) report_status = get(obj, "orderstatus"), report_code = get(obj, "statuscode");

    nb::object rec;
    if (!empty_text(oriseq)) rec = lookup(self, "_SeqData", oriseq);
    if (!rec.is_valid()) rec = lookup(self, "_ordernoData", orderno);

    bool held = rec.is_valid();
    std::vector<std::pair<const char*, nb::object>> sets;  // in order of setting
    nb::object trail;
    if (held) {
        Qty q = record_qty(rec);
        std::string raw = kc::utf8(need_text(get(rec, "rawstatus"), "rawstatus"));
        bool has_e = raw.find('e') != std::string::npos;
        bool qty_changed = false;
        if (counted) {
            if (k == Kind::cancel || k == Kind::reduce) {
                long long gone = Math::sub(bef, leaves);
                if (q.orderqty > 0) {
                    long long potential = Math::sub(Math::sub(q.orderqty, q.matchqty), Math::add(q.delqty, gone));
                    if (potential >= 0) q.delqty = Math::add(q.delqty, gone);
                    q.nomatchqty = Math::sub(Math::sub(q.orderqty, q.matchqty), q.delqty);
                } else {
                    q.delqty = Math::add(q.delqty, gone);
                }
                qty_changed = true;
            } else if (k == Kind::fresh && !has_e) {
                q.nomatchqty = leaves;
                qty_changed = true;
            }
        }
        if (qty_changed) {
            sets.emplace_back("delqty", nb::int_(q.delqty));
            sets.emplace_back("nomatchqty", nb::int_(q.nomatchqty));
        }
        if (!is_text(get(rec, "statuscode"), FROZEN)) {
            status = has_e ? table_b(k, q, cond) : table_a(k, q, cond);
            raw += marks(k, true, raw);
            trail = nb::str(raw.data(), raw.size());
        }
    } else {
        rec = module_name(spec.module, spec.order_record)();
        for (const char* f : spec.reply_base) sets.emplace_back(f, get(obj, f));
        sets.emplace_back("seq", key);
        Qty q = record_qty(rec);
        if (counted) {
            q.nomatchqty = leaves;
            if (k == Kind::cancel || k == Kind::reduce) q.delqty = Math::add(q.delqty, Math::sub(bef, leaves));
            sets.emplace_back("nomatchqty", nb::int_(q.nomatchqty));
            sets.emplace_back("delqty", nb::int_(q.delqty));
        }
        status = table_c(k, q);
        std::string raw = kc::utf8(need_text(get(rec, "rawstatus"), "rawstatus"));
        std::string add = marks(k, false, raw);
        if (!add.empty()) {
            raw += add;
            trail = nb::str(raw.data(), raw.size());
        }
    }

    // From here on nothing is read that could fail.
    for (auto& [f, v] : sets) put(rec, f, v);
    if (status.how == Status::pair) {
        put(rec, "orderstatus", text(status.value.status));
        put(rec, "statuscode", text(status.value.code));
    } else if (status.how == Status::report) {
        put(rec, "orderstatus", report_status);
        put(rec, "statuscode", report_code);
    }
    if (trail.is_valid()) put(rec, "rawstatus", trail);
    if (!held) {
        if (PyUnicode_GET_LENGTH(key.ptr()) > 0) file(self, "_SeqData", key, rec);
        if (!empty_text(orinet)) file(self, "_NetWorkihomerecs", orinet, rec);
        file(self, "_ordernoData", orderno, rec);
    } else if (k == Kind::fresh) {
        if (!empty_text(orinet)) file(self, "_NetWorkihomerecs", orinet, rec);
        file(self, "_ordernoData", orderno, rec);
    }
    for (auto& [f, v] : tail) put(rec, f, v);
    put(rec, "mdate", Clock(spec).stamp());
    return rec;
}

// ---------------------------------------------------------------------------
// Fill reports

// parse_match(obj, seq) -> (order record, fill record), or None for a fill
// whose execution id was applied before.
inline nb::object parse_match(const CodecSpec& spec, Core& core, nb::handle self, nb::handle obj, nb::handle seq) {
    MapsLock hold(core);
    nb::object execid = get(obj, "execid");
    bool has_id = !empty_text(execid);
    if (has_id && lookup(self, "_matchData", execid).is_valid()) return nb::none();

    nb::str key = seq_key(seq);
    nb::object orderno = get(obj, "orderno");
    Kind k = kind_of(get(obj, "exectype"));
    bool counted = k != Kind::error;
    bool filled = is_text(get(obj, "exectype"), PART_MATCH) || is_text(get(obj, "exectype"), FULL_MATCH);
    nb::object networkid = get(obj, "networkid");

    nb::object fill = module_name(spec.module, spec.match_record)();
    nb::object when = Clock(spec).stamp();  // one time stamp for the fill and its order
    std::vector<std::pair<const char*, nb::object>> fill_sets;
    for (const Copy& c : spec.fill) {
        const char* from = c.report ? c.report : c.attr;
        fill_sets.emplace_back(c.attr, *from ? get(obj, from) : when);
    }

    nb::object rec;
    if (PyUnicode_GET_LENGTH(key.ptr()) > 0) rec = lookup(self, "_SeqData", key);
    if (!rec.is_valid()) rec = lookup(self, "_ordernoData", orderno);
    bool known = rec.is_valid();

    std::vector<std::pair<const char*, nb::object>> sets;
    Qty q{};
    if (known) {
        q = record_qty(rec);
        sets.emplace_back("orderno", orderno);
        sets.emplace_back("tradedate", get(obj, "tradedate"));
        nb::object had = get(rec, "seq");
        if (empty_text(had) || had.is_none()) sets.emplace_back("seq", key);
        sets.emplace_back("mdate", when);
        sets.emplace_back("networkid", networkid);
        if (counted) {
            q.matchqty = Math::add(q.matchqty, quantity(get(obj, "matchqty"), "matchqty"));
            sets.emplace_back("matchqty", nb::int_(q.matchqty));
            if (q.orderqty > 0) {
                long long rest = Math::sub(Math::sub(q.orderqty, q.matchqty), q.delqty);
                q.nomatchqty = rest > 0 ? rest : 0;
                sets.emplace_back("nomatchqty", nb::int_(q.nomatchqty));
            }
        }
    } else {
        rec = module_name(spec.module, spec.order_record)();
        q = record_qty(rec);
        for (const Copy& c : spec.fill_order) sets.emplace_back(c.attr, get(obj, c.report ? c.report : c.attr));
        sets.emplace_back("seq", key);
        sets.emplace_back("mdate", when);
        if (counted) {
            q.nomatchqty = quantity(get(obj, "leavesqty"), "leavesqty");
            q.matchqty = quantity(get(obj, "cumqty"), "cumqty");
            sets.emplace_back("nomatchqty", nb::int_(q.nomatchqty));
            sets.emplace_back("matchqty", nb::int_(q.matchqty));
        }
    }
    bool frozen = is_text(get(rec, "statuscode"), FROZEN);
    bool set_status = !frozen && filled && (known || q.orderqty != 0);
    bool part = q.orderqty > 0 && q.nomatchqty > 0;
    std::string raw = kc::utf8(need_text(get(rec, "rawstatus"), "rawstatus"));
    raw += "4";
    if (raw.find('2') == std::string::npos) raw += "e";

    // From here on nothing is read that could fail.
    for (auto& [f, v] : fill_sets) put(fill, f, v);
    for (auto& [f, v] : sets) put(rec, f, v);
    if (set_status) {
        const Pair& p = part ? MATCHEDPART : MATCHED;
        put(rec, "orderstatus", text(p.status));
        put(rec, "statuscode", text(p.code));
    }
    put(rec, "rawstatus", nb::str(raw.data(), raw.size()));
    if (!known) {
        if (PyUnicode_GET_LENGTH(key.ptr()) > 0) file(self, "_SeqData", key, rec);
        if (!empty_text(networkid)) file(self, "_NetWorkihomerecs", networkid, rec);
        file(self, "_ordernoData", orderno, rec);
    }
    // The fill counts as applied only now.
    if (has_id) file(self, "_matchData", execid, fill);
    return nb::make_tuple(rec, fill);
}

// ---------------------------------------------------------------------------
// Answers to orders

// parse_error(returncode, message, seq) -> the pending order record marked
// refused, or None.
inline nb::object parse_error(const CodecSpec& spec, Core& core, nb::handle self, nb::handle returncode,
                              nb::handle message, nb::handle seq) {
    MapsLock hold(core);
    if (empty_text(seq)) return nb::none();
    nb::object rec = lookup(self, "_SeqData", seq);
    if (!rec.is_valid()) rec = lookup(self, "_NewSeqData", seq);
    if (!rec.is_valid()) return nb::none();
    // Built before anything is set: a code or text that is not text fails here.
    nb::object status = nb::str("中台回覆錯誤:") + nb::borrow<nb::object>(returncode);
    status = status + nb::str(" ");
    status = status + nb::borrow<nb::object>(message);
    nb::object when = Clock(spec).stamp();
    put(rec, "orderstatus", status);
    put(rec, "statuscode", text("9999"));
    put(rec, "mdate", when);
    return rec;
}

// ---------------------------------------------------------------------------
// Binding helpers

// Makes `inner` (a class that the module made) a nested class of `owner`:
// an attribute of `owner`, named "<owner>.<name>", and no longer a name of
// the module.
inline void nest(nb::module_& m, nb::handle owner, nb::handle inner) {
    nb::object name = inner.attr("__name__");
    inner.attr("__qualname__") = nb::str(owner.attr("__name__")) + nb::str(".") + nb::str(name);
    nb::setattr(owner, name, inner);
    if (PyObject_DelAttr(m.ptr(), name.ptr()) != 0) throw nb::python_error();
}

// Gives `owner` a plain Python method `name(self, obj)` that calls `impl`
// with `obj` alone: `self` may be any object (the trading client calls it
// through the class with itself there), and both may be given by keyword.
template <typename F>
void plain_method(nb::module_& m, nb::handle owner, const char* name, F impl) {
    nb::object fn = nb::cpp_function(impl, nb::arg("obj"), kc::entry);
    std::string src = std::string("def _make(_impl):\n    def ") + name +
                      "(self, obj):\n        return _impl(obj)\n    return " + name + "\n";
    nb::dict ns;
    ns["__builtins__"] = nb::module_::import_("builtins");
    PyObject* r = PyRun_String(src.c_str(), Py_file_input, ns.ptr(), ns.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
    nb::object method = nb::object(ns["_make"])(fn);
    method.attr("__module__") = m.attr("__name__");
    method.attr("__qualname__") = nb::str(owner.attr("__name__")) + nb::str(".") + nb::str(name);
    nb::setattr(owner, name, method);
}

// ---------------------------------------------------------------------------
// Report records: one attribute per field index, in index order.

enum class Conv { text, trimmed, real, number };

struct Col {
    const char* name;
    Conv conv;
};

struct ReportTable {
    const char* module;     // where `Common` is looked up at use
    std::vector<Col> cols;  // index i of the field list is cols[i]
};

// Fields that a report record may have at most.
inline constexpr size_t REPORT_FIELDS_MAX = 64;

// data must be exactly a list; a list too short raises IndexError at the
// first missing index.  Prices and quantities go through the module's
// Common.parse_float and Common.parse_number (common/fieldconv.hpp: run
// directly while they are the platform's own); the fields are stored in
// one go, in declared order (common/recordcall.hpp).
template <const ReportTable& Table>
void report_init(const RecordSpec& s, PyObject* self, PyObject* const* argv) {
    PyObject* data = argv[0];
    require_exact(data, &PyList_Type, "data");
    fields::Converter cv;
    recordcall::Values<REPORT_FIELDS_MAX> vals(self);
    for (size_t i = 0; i < Table.cols.size(); ++i) {
        if ((Py_ssize_t)i >= PyList_GET_SIZE(data)) raise(PyExc_IndexError, "list index out of range");
        PyObject* v = PyList_GET_ITEM(data, i);
        PyObject* r;
        switch (Table.cols[i].conv) {
            case Conv::trimmed: r = PyObject_CallMethodNoArgs(v, key("strip")); break;
            case Conv::real: r = cv.convert(fields::Conv::common_float, v); break;
            case Conv::number: r = cv.convert(fields::Conv::common_number, v); break;
            default: r = Py_NewRef(v); break;
        }
        if (!r) throw nb::python_error();
        vals.push(r);
    }
    vals.store(recordcall::store_of(s));
}

template <const ReportTable& Table>
nb::object report_class(nb::module_& m, const char* name, const char* doc) {
    if (Table.cols.size() > REPORT_FIELDS_MAX) throw std::logic_error("report record with too many fields");
    fields::bind_module(m);
    RecordSpec& rs = record_class(m, name, doc, {}, &report_init<Table>, {"data"});
    nb::dict ann = nb::borrow<nb::dict>(rs.cls.attr("__annotations__"));
    for (const Col& c : Table.cols) {
        PyObject* k = PyUnicode_FromString(c.name);
        if (!k) throw nb::python_error();
        PyUnicode_InternInPlace(&k);
        rs.keys.push_back(nb::steal<nb::str>(k));
        ann[rs.keys.back()] = nb::str(c.conv == Conv::real ? "float" : c.conv == Conv::number ? "int" : "str");
    }
    recordcall::make_fast(rs);
    return rs.cls;
}

// ---------------------------------------------------------------------------
// The codec class

// The C++ part of a codec object.  `Tag` is a type of the codec module's
// own, so that each codec class is a C++ type of its own: nanobind's type
// registry is shared by every module of the process.
template <typename Tag>
struct Codec {
    Core core;  // locks, serial counter, changes that can be taken back
};

// Binds the codec class `name` over `spec`, with its constants, its nested
// message class `send` (fields `send_fields`) and the two report classes,
// and the methods in their declared order.
template <typename Tag>
nb::class_<Codec<Tag>> bind(nb::module_& m, const char* name, const CodecSpec& spec, const char* send,
                            std::initializer_list<trade::TradeField> send_fields, nb::object reply,
                            nb::object match) {
    using C = Codec<Tag>;
    auto core_of = [](nb::handle self) -> Core& { return nb::inst_ptr<C>(self)->core; };
    const CodecSpec* sp = &spec;
    nb::class_<C> cls(m, name, nb::dynamic_attr());
    cls.attr("__doc__") = nb::none();
    for (const Constant& c : CONSTANTS) cls.attr(c.name) = nb::str(c.value);
    nest(m, cls, trade::trade_record(m, send, nullptr, send_fields).cls);
    nest(m, cls, reply);
    nest(m, cls, match);

    cls.def("__init__",
            [](nb::handle self) {
                new (nb::inst_ptr<C>(self)) C();
                nb::inst_mark_ready(self);
                set_map_attrs(self);
                nb::setattr(self, "_beginseq", nb::str(""));
            }, kc::entry)
        .def(
            "order_send", [sp, core_of](nb::handle self, nb::handle obj) { return order_send(*sp, core_of(self), self, obj); },
            "obj"_a, kc::entry)
        .def(
            "parse_reply",
            [sp, core_of](nb::handle self, nb::handle obj, nb::handle seq) {
                return parse_reply(*sp, core_of(self), self, obj, seq);
            },
            "obj"_a, "seq"_a, kc::entry)
        .def(
            "parse_match",
            [sp, core_of](nb::handle self, nb::handle obj, nb::handle seq) {
                return parse_match(*sp, core_of(self), self, obj, seq);
            },
            "obj"_a, "seq"_a, kc::entry)
        .def(
            "parse_error",
            [sp, core_of](nb::handle self, nb::handle returncode, nb::handle message, nb::handle seq) {
                return parse_error(*sp, core_of(self), self, returncode, message, seq);
            },
            "returncode"_a, "message"_a, "seq"_a, kc::entry);
    plain_method(m, cls, "convert_to_bytes", [sp](nb::handle obj) -> nb::object { return body_bytes(*sp, obj); });
    plain_method(m, cls, "convert_to_str", [sp](nb::handle obj) -> nb::object { return signed_text(*sp, obj); });
    cls.def("getseq", [core_of](nb::handle self) { return next_seq(core_of(self), self); }, kc::entry)
        .def("_revert_send", [core_of](nb::handle self, nb::handle seq) { return revert(core_of(self), self, seq); },
             "seq"_a, kc::entry)
        .def_prop_rw(
            "_order_current_serial", [core_of](nb::handle self) { return get_serial(core_of(self)); },
            [core_of](nb::handle self, nb::handle v) { set_serial(core_of(self), v); });
    return cls;
}

// The module set-up both codec modules share: no docstring, the names the
// codec uses at run time, and the star imports of the platform and of the
// codec's record module `recs`.
inline void module(nb::module_& m, const char* recs) {
    module_setup(m, nullptr);
    m.attr("__doc__") = nb::none();
    import_name(m, "datetime", "datetime");
    nb::setattr(m, "threading", nb::module_::import_("threading"));
    star_import(m, "kestrel.core.common");
    star_import(m, "kestrel.core.tcpclient");
    star_import(m, recs);
}

}  // namespace kc::codec
