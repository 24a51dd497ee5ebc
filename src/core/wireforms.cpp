// Message layouts of the three TCP channel kinds: the trading channel
// (ServiceSpec), the futures quote channel (QuoteSpec) and the stock quote
// channel (EquityFeedSpec), what they share (Raw), and the server record.
//
// The channel classes are namespaces that are never instantiated.  Their
// builders are builtin functions stored in the class namespace (a builtin
// function does not bind to a class or instance), called through the class:
// ServiceSpec.connecting(userid).  Each builder returns a new byte string.
#include "common/records.hpp"
#include "common/wireframe.hpp"

#include <datetime.h>

#include <array>
#include <string>
#include <string_view>

namespace {

constexpr const char* MODULE = "kestrel.core.wireforms";

// The module's namespace: `datetime` and `Common` are looked up there at
// each use, so that an application or a test can replace them.
PyObject* g_namespace = nullptr;  // the module's __dict__, kept for the process
PyObject* g_service_spec = nullptr;  // ServiceSpec, for its SYSTEMCODE

// ---------------------------------------------------------------------------
// Constants of the channels

constexpr char HEAD_CONNECTING = 0x01;
constexpr char HEAD_CONNECTED = 0x02;
constexpr char HEAD_ALIVE = 0x13;
constexpr char HEAD_MSG = 0x11;
constexpr char HEAD_VIPMSG = 0x30;
constexpr char END = 0x0A;

constexpr char EQ_HEAD_CONNECTING = char(0xA1);
constexpr char EQ_HEAD_CONNECTED = char(0xA2);
constexpr char EQ_HEAD_ALIVE = char(0xA3);
constexpr char EQ_REG_ITEM = char(0xA4);
constexpr char EQ_UNREG_ITEM = char(0xA5);
constexpr char EQ_HEAD_QUERY = char(0xA6);
constexpr char EQ_HEAD_REPLY = char(0xA7);
constexpr char EQ_HEAD_REAL = char(0xA8);
constexpr char EQ_END = char(0xAA);

constexpr std::string_view NINE_BLANKS = "         ";
constexpr std::string_view FOURTEEN_BLANKS = "              ";
constexpr std::string_view RETURN_CODE = "0000000";
constexpr char SPLIT = 0x01;

nb::bytes byte1(char c) { return nb::bytes(&c, 1); }

// ---------------------------------------------------------------------------
// Arguments

// A builder's parameters are declared with kc::args::params (all required,
// by position or by name); the binder raises the interpreter's own TypeError
// texts of a Python function called with the wrong arguments.

using Builder = nb::object (*)(PyObject* const* argv);

template <const auto& S, Builder F>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, S.size + 1> argv{};  // one more, so that none is of size 0
    if (!kc::args::bind(S.view(), args, nargs, kwnames, argv.data())) return nullptr;
    try {
        return F(argv.data()).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (nb::builtin_exception& e) {
        kc::set_python_error(e);
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// A builtin function for a class namespace, with its text signature and
// docstring in `doc` ("name(a, b)\n--\n\ntext").
nb::object builtin(PyMethodDef& def) {
    PyObject* f = PyCFunction_NewEx(&def, nullptr, nb::str(MODULE).ptr());
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

template <const auto& S, Builder F>
PyMethodDef method_def(const char* name, const char* doc) {
    return PyMethodDef{name, (PyCFunction)(void (*)(void))entry<S, F>, METH_FASTCALL | METH_KEYWORDS, doc};
}

// ---------------------------------------------------------------------------
// Values of the arguments

// The bytes of a bytes-like argument; anything else (a text, None) is the
// interpreter's TypeError.
struct Bytes {
    Py_buffer view{};
    explicit Bytes(PyObject* o) {
        if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    ~Bytes() { PyBuffer_Release(&view); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    std::string_view sv() const { return {static_cast<const char*>(view.buf), size_t(view.len)}; }
};

// How a builder answers a value that is not a text.
enum class NotText { type_error, attribute_error };

// The UTF-8 bytes of the text `o`, filled on the right with blanks to `width`
// characters (none for width 0).
std::string text_field(PyObject* o, size_t width, NotText refusal) {
    if (!PyUnicode_Check(o)) {
        if (refusal == NotText::type_error)
            PyErr_Format(PyExc_TypeError, "expected a text (str), not '%s'", Py_TYPE(o)->tp_name);
        else  // the value lacks the text operations of filling or encoding
            PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(o)->tp_name,
                         width && !PyBytes_Check(o) && !PyByteArray_Check(o) ? "ljust" : "encode");
        throw nb::python_error();
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (!utf8) throw nb::python_error();
    std::string out(utf8, size_t(size));
    size_t chars = size_t(PyUnicode_GET_LENGTH(o));
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

// The head byte of a request whose `body` is built: the body's length is
// written before the header is laid out, so a body too long for the field
// fails first; then the head must be exactly a byte string of length one,
// as a struct "c" item takes it.
char request_head(PyObject* o, std::string_view body) {
    kc::wire::check_body_len(body.size());
    if (!PyBytes_Check(o) || PyBytes_GET_SIZE(o) != 1)
        kc::wire::raise_struct_error("char format requires a bytes object of length 1");
    return PyBytes_AS_STRING(o)[0];
}

// ---------------------------------------------------------------------------
// Names of the module's namespace, and the time field

// The value of `name` in the module's namespace now, as a global name is
// looked up in Python code; a missing one is the interpreter's NameError.
nb::object module_name(const char* name) {
    PyObject* value = PyDict_GetItemString(g_namespace, name);  // borrowed
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

long int_attr(PyObject* o, const char* name) {
    nb::object v = nb::steal(PyObject_GetAttrString(o, name));
    if (!v.is_valid()) throw nb::python_error();
    long r = PyLong_AsLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// The nine digits HHMMSSmmm of `datetime.now()`, the local time without a
// time zone, `datetime` being the module's name at the moment of the call.
std::array<char, 9> message_time() {
    nb::object cls = module_name("datetime");
    nb::object now = nb::steal(PyObject_CallMethod(cls.ptr(), "now", nullptr));
    if (!now.is_valid()) throw nb::python_error();
    std::array<char, 9> out;
    PyObject* t = now.ptr();
    if (PyDateTime_Check(t))
        kc::wire::time_digits(out.data(), PyDateTime_DATE_GET_HOUR(t), PyDateTime_DATE_GET_MINUTE(t),
                              PyDateTime_DATE_GET_SECOND(t), PyDateTime_DATE_GET_MICROSECOND(t));
    else
        kc::wire::time_digits(out.data(), int_attr(t, "hour"), int_attr(t, "minute"), int_attr(t, "second"),
                              int_attr(t, "microsecond"));
    return out;
}

nb::bytes to_bytes(const std::string& s) { return nb::bytes(s.data(), s.size()); }

// Common.bit_array_to_shift_left(Raw.HEADER_LENGTH, frame), `Common` being
// the module's name at the moment of the call.
nb::object shift_left(const nb::bytes& frame) {
    return module_name("Common").attr("bit_array_to_shift_left")(kc::wire::HEADER_LENGTH, frame);
}

// ---------------------------------------------------------------------------
// Raw

nb::object raw_get_body_len(PyObject* const* argv) {
    Bytes buffer(argv[0]);
    if (buffer.view.len < Py_ssize_t(kc::wire::HEADER_LENGTH))
        throw nb::index_error("index out of range");
    return nb::int_(kc::wire::body_len(static_cast<const unsigned char*>(buffer.view.buf)));
}

// ---------------------------------------------------------------------------
// ServiceSpec: the trading channel

// SYSTEMCODE of ServiceSpec as it is now, filled to 3 characters.
std::string service_systemcode() {
    nb::object code = nb::steal(PyObject_GetAttrString(g_service_spec, "SYSTEMCODE"));
    if (!code.is_valid()) throw nb::python_error();
    return text_field(code.ptr(), 3, NotText::type_error);
}

// A frame with the trading header "c9s10s3s3s7sc14s" + length, then body
// and END.
std::string trading_frame(char head, const std::array<char, 9>& time, std::string_view seq,
                          std::string_view function, std::string_view systemcode, char encode,
                          std::string_view body) {
    std::string out;
    out.reserve(kc::wire::HEADER_LENGTH + body.size() + kc::wire::END_LENGTH);
    out.push_back(head);
    out.append(time.data(), time.size());
    kc::wire::append_field(out, seq, 10);
    kc::wire::append_field(out, function, 3);
    kc::wire::append_field(out, systemcode, 3);
    out.append(RETURN_CODE);
    out.push_back(encode);
    out.append(FOURTEEN_BLANKS);
    kc::wire::append_body_len(out, body.size());
    out.append(body);
    out.push_back(END);
    return out;
}

// The time digits followed by one blank: the seq of a keep-alive.
std::string time_seq(const std::array<char, 9>& time) {
    std::string seq(time.data(), time.size());
    seq.push_back(' ');
    return seq;
}

nb::object service_connecting(PyObject* const* argv) {
    auto time = message_time();
    Bytes userid(argv[0]);
    std::string plain =
        trading_frame(HEAD_CONNECTING, time, "0         ", "   ", service_systemcode(), '1', userid.sv());
    return shift_left(to_bytes(plain));
}

nb::object service_alive(PyObject* const*) {
    auto time = message_time();
    return to_bytes(trading_frame(HEAD_ALIVE, time, time_seq(time), "   ", service_systemcode(), '0', {}));
}

nb::object service_msg(PyObject* const* argv) {
    auto time = message_time();
    Bytes seq(argv[1]);
    std::string seqfield(seq.sv());
    if (seqfield.size() < 10) seqfield.append(10 - seqfield.size(), ' ');
    std::string function = text_field(argv[0], 3, NotText::type_error);
    Bytes body(argv[2]);
    nb::bytes plain =
        to_bytes(trading_frame(HEAD_VIPMSG, time, seqfield, function, service_systemcode(), '1', body.sv()));
    nb::object sent = shift_left(plain);
    return nb::make_tuple(sent, plain);
}

// ---------------------------------------------------------------------------
// QuoteSpec: the futures quote channel

// A frame with the header of the quote channels: head, time, oldseq and
// newseq blank, the user id field of `width` bytes, then `fields` (the stock
// channel's transcode and ordersrc) and the length; then body and `end`.
nb::object feed_frame(char head, const std::array<char, 9>& time, std::string_view userid, size_t width,
                      std::string_view fields, std::string_view body, char end) {
    std::string out;
    out.reserve(kc::wire::HEADER_LENGTH + body.size() + kc::wire::END_LENGTH);
    out.push_back(head);
    out.append(time.data(), time.size());
    out.append(NINE_BLANKS);
    out.append(NINE_BLANKS);
    kc::wire::append_field(out, userid, width);
    out.append(fields);
    kc::wire::append_body_len(out, body.size());
    out.append(body);
    out.push_back(end);
    return to_bytes(out);
}

// Header "c9s9s9s20s2s" + body + END.
nb::object quote_frame(char head, const std::array<char, 9>& time, std::string_view userid, std::string_view body) {
    return feed_frame(head, time, userid, 20, {}, body, END);
}

std::string quote_userid(PyObject* o) { return text_field(o, 20, NotText::attribute_error); }

// connecting(userid) and alive(userid): the header alone, with head H.
template <char H>
nb::object quote_header_only(PyObject* const* argv) {
    auto time = message_time();
    return quote_frame(H, time, quote_userid(argv[0]), {});
}

// data(userid, format, type, productkind, productid): fixed-width body.
nb::object quote_data(PyObject* const* argv) {
    auto time = message_time();
    std::string userid = quote_userid(argv[0]);
    std::string body = text_field(argv[2], 2, NotText::attribute_error);
    body += text_field(argv[3], 1, NotText::attribute_error);
    body += text_field(argv[4], 20, NotText::attribute_error);
    return quote_frame(request_head(argv[1], body), time, userid, body);
}

// The texts argv[0..count) encoded and joined with the byte 0x01.
std::string joined(PyObject* const* argv, size_t count) {
    std::string body;
    for (size_t i = 0; i < count; ++i) {
        if (i) body.push_back(SPLIT);
        body += text_field(argv[i], 0, NotText::attribute_error);
    }
    return body;
}

// xdata(userid, format, type, productkind, productid): separator-joined body.
nb::object quote_xdata(PyObject* const* argv) {
    auto time = message_time();
    std::string userid = quote_userid(argv[0]);
    std::string body = joined(argv + 2, 3);
    return quote_frame(request_head(argv[1], body), time, userid, body);
}

// overseasrecs(userid, format, function, exchage, symbol, Ym, cp, strike).
nb::object quote_overseasrecs(PyObject* const* argv) {
    auto time = message_time();
    std::string userid = quote_userid(argv[0]);
    std::string body = joined(argv + 2, 6);
    return quote_frame(request_head(argv[1], body), time, userid, body);
}

// msg(systemcode, function, body): the trading channel's header layout with
// head HEAD_MSG, sent plain.
nb::object quote_msg(PyObject* const* argv) {
    auto time = message_time();
    std::string function = text_field(argv[1], 3, NotText::attribute_error);
    std::string systemcode = text_field(argv[0], 3, NotText::attribute_error);
    Bytes body(argv[2]);
    return to_bytes(trading_frame(HEAD_MSG, time, time_seq(time), function, systemcode, '0', body.sv()));
}

// ---------------------------------------------------------------------------
// EquityFeedSpec: the stock quote channel

// Header "c9s9s9s18s1s1s2s" + body + END (0xAA); the header's transcode
// and ordersrc are blank, the code travelling in the body.
nb::object equity_frame(char head, const std::array<char, 9>& time, std::string_view userid, std::string_view body) {
    return feed_frame(head, time, userid, 18, "  ", body, EQ_END);
}

std::string equity_userid(PyObject* o) { return text_field(o, 18, NotText::type_error); }

// connecting(userid) and alive(userid): the header alone, with head H.
template <char H>
nb::object equity_header_only(PyObject* const* argv) {
    auto time = message_time();
    return equity_frame(H, time, equity_userid(argv[0]), {});
}

// data(userid, format, transcode, product_id).
nb::object equity_data(PyObject* const* argv) {
    auto time = message_time();
    std::string userid = equity_userid(argv[0]);
    Bytes transcode(argv[2]);
    std::string body(transcode.sv());
    body += "  ";
    body += text_field(argv[3], 20, NotText::type_error);
    return equity_frame(request_head(argv[1], body), time, userid, body);
}

// ---------------------------------------------------------------------------
// Received headers

// _unpack_header(format, buffer): the values of struct.unpack_from(format,
// buffer), read natively; `format` is a channel's HEADER_FORMAT.
nb::object unpack_header(PyObject* const* argv) {
    if (!PyUnicode_Check(argv[0]))
        kc::raise_type_error(std::string("format must be str, not ") + kc::tp_name_of(argv[0]));
    Py_ssize_t n = 0;
    const char* format = PyUnicode_AsUTF8AndSize(argv[0], &n);
    if (!format) throw nb::python_error();
    Bytes buffer(argv[1]);
    kc::wire::Layout layout = kc::wire::parse_layout({format, size_t(n)}, size_t(buffer.view.len));
    return kc::wire::unpack(layout, static_cast<const unsigned char*>(buffer.view.buf), size_t(buffer.view.len));
}

// ---------------------------------------------------------------------------
// Signatures and definitions of the builders

constexpr auto SIG_UNPACK_HEADER = kc::args::params("_unpack_header", "format", "buffer");
constexpr auto SIG_GET_BODY_LEN = kc::args::params("Raw.get_body_len", "buffer");
constexpr auto SIG_SERVICE_CONNECTING = kc::args::params("ServiceSpec.connecting", "userid");
constexpr auto SIG_SERVICE_ALIVE = kc::args::params("ServiceSpec.alive");
constexpr auto SIG_SERVICE_MSG = kc::args::params("ServiceSpec.msg", "function", "seq", "body");
constexpr auto SIG_QUOTE_CONNECTING = kc::args::params("QuoteSpec.connecting", "userid");
constexpr auto SIG_QUOTE_ALIVE = kc::args::params("QuoteSpec.alive", "userid");
constexpr auto SIG_QUOTE_MSG = kc::args::params("QuoteSpec.msg", "systemcode", "function", "body");
constexpr auto SIG_QUOTE_DATA =
    kc::args::params("QuoteSpec.data", "userid", "format", "type", "productkind", "productid");
constexpr auto SIG_QUOTE_XDATA =
    kc::args::params("QuoteSpec.xdata", "userid", "format", "type", "productkind", "productid");
constexpr auto SIG_QUOTE_OVERSEASRECS = kc::args::params("QuoteSpec.overseasrecs", "userid", "format", "function",
                                                         "exchage", "symbol", "Ym", "cp", "strike");
constexpr auto SIG_EQUITY_CONNECTING = kc::args::params("EquityFeedSpec.connecting", "userid");
constexpr auto SIG_EQUITY_ALIVE = kc::args::params("EquityFeedSpec.alive", "userid");
constexpr auto SIG_EQUITY_DATA =
    kc::args::params("EquityFeedSpec.data", "userid", "format", "transcode", "product_id");

PyMethodDef DEF_UNPACK_HEADER = method_def<SIG_UNPACK_HEADER, unpack_header>(
    "_unpack_header", "_unpack_header(format, buffer)\n--\n\nThe values of struct.unpack_from(format, buffer), read natively.");
PyMethodDef DEF_GET_BODY_LEN = method_def<SIG_GET_BODY_LEN, raw_get_body_len>(
    "get_body_len", "get_body_len(buffer)\n--\n\n依照大小規取得body長度\n\nArg:\n    buffer");
PyMethodDef DEF_SERVICE_CONNECTING = method_def<SIG_SERVICE_CONNECTING, service_connecting>(
    "connecting", "connecting(userid)\n--\n\n產生connecting電文\n\nArg:\n    userid:登入代號");
PyMethodDef DEF_SERVICE_ALIVE =
    method_def<SIG_SERVICE_ALIVE, service_alive>("alive", "alive()\n--\n\n產生alive電文");
PyMethodDef DEF_SERVICE_MSG = method_def<SIG_SERVICE_MSG, service_msg>(
    "msg", "msg(function, seq, body)\n--\n\n產生傳輸電文\n\nArg:\n    function:功能代碼\n    body:bytes");
PyMethodDef DEF_QUOTE_CONNECTING = method_def<SIG_QUOTE_CONNECTING, quote_header_only<HEAD_CONNECTING>>(
    "connecting", "connecting(userid)\n--\n\n產生connecting電文\n\nArg:\n    userid:登入id");
PyMethodDef DEF_QUOTE_ALIVE = method_def<SIG_QUOTE_ALIVE, quote_header_only<HEAD_ALIVE>>(
    "alive", "alive(userid)\n--\n\n產生alive電文\n\nArg:\n    userid:登入id");
PyMethodDef DEF_QUOTE_MSG = method_def<SIG_QUOTE_MSG, quote_msg>(
    "msg",
    "msg(systemcode, function, body)\n--\n\n產生傳輸電文\n\nArg:\n    systemcode:應用系統代碼\n    "
    "function:功能代碼\n    body:bytes");
PyMethodDef DEF_QUOTE_DATA = method_def<SIG_QUOTE_DATA, quote_data>(
    "data", "data(userid, format, type, productkind, productid)\n--\n\n");
PyMethodDef DEF_QUOTE_XDATA = method_def<SIG_QUOTE_XDATA, quote_xdata>(
    "xdata", "xdata(userid, format, type, productkind, productid)\n--\n\n");
PyMethodDef DEF_QUOTE_OVERSEASRECS = method_def<SIG_QUOTE_OVERSEASRECS, quote_overseasrecs>(
    "overseasrecs", "overseasrecs(userid, format, function, exchage, symbol, Ym, cp, strike)\n--\n\n");
PyMethodDef DEF_EQUITY_CONNECTING = method_def<SIG_EQUITY_CONNECTING, equity_header_only<EQ_HEAD_CONNECTING>>(
    "connecting", "connecting(userid)\n--\n\n");
PyMethodDef DEF_EQUITY_ALIVE = method_def<SIG_EQUITY_ALIVE, equity_header_only<EQ_HEAD_ALIVE>>("alive", "alive(userid)\n--\n\n");
PyMethodDef DEF_EQUITY_DATA = method_def<SIG_EQUITY_DATA, equity_data>(
    "data", "data(userid, format, transcode, product_id)\n--\n\n");

// ---------------------------------------------------------------------------
// Inner classes

// A class `owner.name` of this module, made by type() from `ns`.
nb::object inner_class(nb::module_& m, const char* owner, const char* name, nb::dict ns) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = std::string(owner) + "." + name;
    nb::module_ builtins = nb::module_::import_("builtins");
    return builtins.attr("type")(name, nb::make_tuple(builtins.attr("object")), ns);
}

nb::dict any_annotations(std::initializer_list<const char*> fields) {
    nb::dict ann;
    for (const char* f : fields) ann[f] = "any";
    return ann;
}

// The header record of a channel: a dataclass `owner.Header` of `fields`,
// built positionally from the values that the channel's HEADER_FORMAT
// unpacks.
nb::object header_class(nb::module_& m, const char* owner, std::initializer_list<const char*> fields) {
    nb::dict ns;
    ns["__annotations__"] = any_annotations(fields);
    return m.attr("dataclass")(inner_class(m, owner, "Header", ns));
}

// The plain class `owner.Data` naming the fields of a fixed-width request.
nb::object data_class(nb::module_& m, const char* owner) {
    nb::dict ns;
    ns["__annotations__"] = any_annotations({"type", "productkind", "productid"});
    ns["__doc__"] = nb::none();
    return inner_class(m, owner, "Data", ns);
}

}  // namespace

NB_MODULE(wireforms, m) {
    kc::module_setup(m, "TCP 通道電文格式");

    kc::import_name(m, "dataclasses", "dataclass");
    kc::import_name(m, "datetime", "datetime");
    PyDateTime_IMPORT;  // the C view of the datetime module just imported
    if (!PyDateTimeAPI) throw nb::python_error();
    kc::star_import(m, "kestrel.core.common");
    nb::setattr(m, "struct", nb::module_::import_("struct"));
    nb::setattr(m, "sys", nb::module_::import_("sys"));
    kc::detail::ensure_in_sys_modules(m);
    g_namespace = m.attr("__dict__").inc_ref().ptr();

    // Raw: what the channels share.
    {
        nb::dict ns;
        ns["HEADER_LENGTH"] = kc::wire::HEADER_LENGTH;
        ns["END_LENGTH"] = kc::wire::END_LENGTH;
        ns["HEAD_CONNECTING"] = byte1(HEAD_CONNECTING);
        ns["HEAD_CONNECTED"] = byte1(HEAD_CONNECTED);
        ns["HEAD_ALIVE"] = byte1(HEAD_ALIVE);
        ns["HEAD_MSG"] = byte1(HEAD_MSG);
        ns["HEAD_VIPMSG"] = byte1(HEAD_VIPMSG);
        ns["END"] = byte1(END);
        ns["get_body_len"] = builtin(DEF_GET_BODY_LEN);
        kc::plain_class(m, "Raw", nullptr, ns);
    }

    // ServiceSpec: the trading channel.
    {
        nb::dict ns;
        ns["HOMEDESK_ORDER"] = "200";
        ns["HOMEDESK_RERLY"] = "300";
        ns["HOMEDESK_MATCH"] = "301";
        ns["OVERSEASDESK_ORDER"] = "210";
        ns["OVERSEASDESK_RERLY"] = "310";
        ns["OVERSEASDESK_MATCH"] = "311";
        ns["HEADER_FORMAT"] = "c9s10s3s3s7sc14sh";
        ns["SYSTEMCODE"] = "API";
        ns["Header"] = header_class(
            m, "ServiceSpec",
            {"head", "messagetime", "seq", "function", "systemcode", "returnCode", "encode", "data", "length"});
        ns["connecting"] = builtin(DEF_SERVICE_CONNECTING);
        ns["alive"] = builtin(DEF_SERVICE_ALIVE);
        ns["msg"] = builtin(DEF_SERVICE_MSG);
        g_service_spec = kc::plain_class(m, "ServiceSpec", nullptr, ns).inc_ref().ptr();
    }

    // QuoteSpec: the futures quote channel.
    {
        nb::dict ns;
        ns["HEADER_FORMAT"] = "c9s9s9s20s2s";
        ns["DATA_FORMAT"] = "2s1s20s";
        ns["REG_ITEM"] = byte1(0x20);
        ns["UNREG_ITEM"] = byte1(0x21);
        ns["HEAD_REAL"] = byte1(0x23);
        ns["HEAD_QUERY"] = byte1(0x24);
        ns["FREG_ITEM"] = byte1(0x50);
        ns["FUNREG_ITEM"] = byte1(0x51);
        ns["FHEAD_REAL"] = byte1(0x52);
        ns["FHEAD_QUERY"] = byte1(0x53);
        ns["SPLIT_CODE"] = "\x01";
        ns["Header"] = header_class(m, "QuoteSpec", {"head", "messagetime", "oldseq", "newseq", "userid", "length"});
        ns["Data"] = data_class(m, "QuoteSpec");
        ns["connecting"] = builtin(DEF_QUOTE_CONNECTING);
        ns["alive"] = builtin(DEF_QUOTE_ALIVE);
        ns["msg"] = builtin(DEF_QUOTE_MSG);
        ns["data"] = builtin(DEF_QUOTE_DATA);
        ns["xdata"] = builtin(DEF_QUOTE_XDATA);
        ns["overseasrecs"] = builtin(DEF_QUOTE_OVERSEASRECS);
        kc::plain_class(m, "QuoteSpec", nullptr, ns);
    }

    // EquityFeedSpec: the stock quote channel.
    {
        nb::dict ns;
        ns["HEADER_FORMAT"] = "c9s9s9s18s1s1s2s";
        ns["DATA_FORMAT"] = "2s1s20s";
        ns["HEAD_CONNECTING"] = byte1(EQ_HEAD_CONNECTING);
        ns["HEAD_CONNECTED"] = byte1(EQ_HEAD_CONNECTED);
        ns["HEAD_ALIVE"] = byte1(EQ_HEAD_ALIVE);
        ns["REG_ITEM"] = byte1(EQ_REG_ITEM);
        ns["UNREG_ITEM"] = byte1(EQ_UNREG_ITEM);
        ns["HEAD_QUERY"] = byte1(EQ_HEAD_QUERY);
        ns["HEAD_REPLY"] = byte1(EQ_HEAD_REPLY);
        ns["HEAD_REAL"] = byte1(EQ_HEAD_REAL);
        ns["SPLIT_CODE"] = "\x01";
        ns["END"] = byte1(EQ_END);
        nb::dict codes;
        const std::pair<const char*, int> table[] = {
            {"Data01", 0x01},     {"Data03", 0x03},     {"Data06", 0x06},     {"Data10", 0x0A},
            {"Data12", 0x0C},     {"OTC_Data01", 0x16}, {"OTC_Data03", 0x18}, {"OTC_Data06", 0x1B},
            {"OTC_Data11", 0x20}, {"OTC_Data12", 0x21}};
        for (auto& [name, code] : table) codes[name] = byte1(char(code));
        codes["__doc__"] = nb::none();
        ns["TransCode"] = inner_class(m, "EquityFeedSpec", "TransCode", codes);
        ns["Header"] = header_class(
            m, "EquityFeedSpec",
            {"head", "messagetime", "oldseq", "newseq", "userid", "transcode", "ordersrc", "length"});
        ns["Data"] = data_class(m, "EquityFeedSpec");
        ns["connecting"] = builtin(DEF_EQUITY_CONNECTING);
        ns["alive"] = builtin(DEF_EQUITY_ALIVE);
        ns["data"] = builtin(DEF_EQUITY_DATA);
        kc::plain_class(m, "EquityFeedSpec", nullptr, ns);
    }

    // Server: one entry of a server list of the login reply.
    kc::dict_record_class(m, "Server", nullptr, {{"name", "str"}, {"ip", "str"}, {"port", "int"}});

    nb::setattr(m, "_unpack_header", builtin(DEF_UNPACK_HEADER));
}
