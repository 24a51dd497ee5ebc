// Domestic futures and options quote records, built from the "@"-separated
// fields of one package, and the result classes of the snapshot queries.
#include "common/quoterecords.hpp"

namespace {

using kc::RecordSpec;
using kc::quote::Col;
using kc::quote::Conv;
constexpr Conv T = Conv::text, F = Conv::common_float, N = Conv::common_number;

constexpr Col kTrade[] = {
    {"commodityid", "str", 0, T},  {"infotime", "str", 1, T},     {"matchprice", "float", 2, F},
    {"matchquantity", "int", 3, N}, {"matchtotalqty", "int", 4, N}, {"matchbuycnt", "int", 5, N},
    {"matchsellcnt", "int", 6, N},  {"matchtime", "str", 7, T},
};

constexpr Col kHighLow[] = {
    {"commodityid", "str", 0, T},
    {"showtime", "str", 1, T},
    {"dayhighprice", "float", 2, F},
    {"daylowprice", "float", 3, F},
};

constexpr Col kIndex[] = {
    {"index_kind", "str", 0, T},
    {"index_time", "str", 1, T},
    {"index_value", "float", 2, F},
};

constexpr Col kOpen[] = {
    {"commodityid", "str", 0, T},
    {"opentime", "str", 1, T},
    {"openprice", "float", 2, F},
    {"openquantity", "int", 3, N},
};

// Product id, then five bid levels and five ask levels, each as price and
// quantity; the fields list all bid prices, then all bid quantities, ...
constexpr Col kBidOffer[] = {
    {"commodityid", "str", 0, T},
    {"bp1", "float", 1, F},  {"bp2", "float", 3, F},  {"bp3", "float", 5, F},  {"bp4", "float", 7, F},  {"bp5", "float", 9, F},
    {"bq1", "int", 2, N},    {"bq2", "int", 4, N},    {"bq3", "int", 6, N},    {"bq4", "int", 8, N},    {"bq5", "int", 10, N},
    {"sp1", "float", 11, F}, {"sp2", "float", 13, F}, {"sp3", "float", 15, F}, {"sp4", "float", 17, F}, {"sp5", "float", 19, F},
    {"sq1", "int", 12, N},   {"sq2", "int", 14, N},   {"sq3", "int", 16, N},   {"sq4", "int", 18, N},   {"sq5", "int", 20, N},
};

// The detail of the matches: entry 9 counts the
// price/quantity pairs that start at entry 10, read only from a list of at
// least 12 entries.  A count beyond the pairs present fails at the first
// missing price; a missing last quantity is skipped.
void detail(PyObject* data, PyObject* prices, PyObject* qtys, kc::quote::Converter& cv) {
    nb::object count = nb::steal(cv.convert(Conv::common_number, nb::steal(kc::quote::entry(data, 9)).ptr()));
    if (!(count > nb::int_(0))) return;
    // A huge count clips; the end of the list ends the loop.
    Py_ssize_t n = PyNumber_AsSsize_t(count.ptr(), nullptr);
    if (n == -1 && PyErr_Occurred()) kc::quote::raise();
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t at = 10 + 2 * i;
        nb::object price = nb::steal(cv.convert(Conv::common_float, nb::steal(kc::quote::entry(data, at)).ptr()));
        if (PyList_Append(prices, price.ptr()) != 0) kc::quote::raise();
        if (at + 1 < PyList_GET_SIZE(data)) {
            nb::object qty = nb::steal(cv.convert(Conv::common_number, nb::steal(kc::quote::entry(data, at + 1)).ptr()));
            if (PyList_Append(qtys, qty.ptr()) != 0) kc::quote::raise();
        }
    }
}

// A new empty list, the next value of the record (which owns it).
template <std::size_t N>
PyObject* new_list(kc::quote::Values<N>& vals) {
    PyObject* list = PyList_New(0);
    if (!list) kc::quote::raise();
    vals.push(list);
    return list;
}

// The eight trade fields, then the detail of the matches, always in two new
// lists.
void trade_init(const RecordSpec& s, PyObject* self, PyObject* const* argv) {
    PyObject* data = argv[0];
    kc::require_exact(data, &PyList_Type, "data");
    kc::quote::Values<std::size(kTrade) + 2> vals(self);
    kc::quote::Converter cv;
    kc::quote::fill_all(s, vals, kTrade, data, nullptr, cv);
    PyObject* prices = new_list(vals);
    PyObject* qtys = new_list(vals);
    if (PyList_GET_SIZE(data) >= 12) detail(data, prices, qtys, cv);
    vals.store(kc::quote::store_of(s));
}

// The same from field slices (common/slicerecord.hpp): a count or a pair
// that the usual way would fail on declines.
void trade_slices(const RecordSpec& s, PyObject* self, const kc::slices::Contract& contract, const kc::slices::Slice* f,
                  size_t n) {
    kc::quote::Values<std::size(kTrade) + 2> vals(self);
    kc::quote::Converter cv;
    kc::slices::Reader in(f, n, contract, cv);
    kc::quote::fill_all(s, vals, kTrade, in);
    PyObject* prices = new_list(vals);
    PyObject* qtys = new_list(vals);
    if (n >= 12) {
        long long count = in.count(9);
        for (long long i = 0; i < count; ++i) {
            size_t at = 10 + 2 * (size_t)i;
            if (at >= n) throw kc::slices::Decline();  // the usual way raises IndexError
            nb::object price = nb::steal(in.value(Conv::common_float, at));
            if (PyList_Append(prices, price.ptr()) != 0) kc::quote::raise();
            if (at + 1 < n) {
                nb::object qty = nb::steal(in.value(Conv::common_number, at + 1));
                if (PyList_Append(qtys, qty.ptr()) != 0) kc::quote::raise();
            }
        }
    }
    vals.store(kc::quote::store_of(s));
}

}  // namespace

NB_MODULE(homerecs, m) {
    kc::module_setup(m, "內期行情物件");
    kc::import_name(m, "typing", "List");
    kc::star_import(m, "kestrel.core.common");
    kc::import_name(m, "dataclasses", "dataclass");

    using kc::quote::list_init;
    using kc::quote::quote_record;
    quote_record<kTrade, &trade_init, &trade_slices>(m, "DTickDataTrade", "成交價揭示", {"data"},
                         {{"matchpricedata", "List[float]"}, {"matchqtydata", "List[int]"}});
    quote_record<kHighLow, &list_init<kHighLow>>(m, "DTickDataHighLow", "最高最低價揭示");
    quote_record<kTrade, &list_init<kTrade>>(m, "DTickDataBeforeTrade", "盤前揭示成交價揭示");
    quote_record<kIndex, &list_init<kIndex>>(m, "DIndexData", "現貨價");
    quote_record<kBidOffer, &list_init<kBidOffer>>(m, "DTickDataBidOffer", "委託簿揭示");
    quote_record<kBidOffer, &list_init<kBidOffer>>(m, "DTickDataBeforeBidOffer", "盤前委託簿揭示");
    quote_record<kOpen, &list_init<kOpen>>(m, "DTickDataOpen", "開盤價揭示");

    using kc::quote::response_class;
    using kc::quote::titled;
    response_class(m, "DTickDataTradeResponse", "DTickDataTrade", titled("成交價量查詢回覆物件"));
    response_class(m, "DTickDataBeforeTradeResponse", "DTickDataBeforeTrade", titled("試搓成交價量查詢回覆物件"));
    response_class(m, "DTickDataHighLowResponse", "DTickDataHighLow", titled("最高最低價查詢回覆物件"));
    response_class(m, "DTickDataOpenResponse", "DTickDataOpen", titled("開盤價查詢回覆物件"));
    response_class(m, "DIndexDataResponse", "DIndexData", titled("現貨價格查詢回覆物件"));
    response_class(m, "DTickDataBidOfferResponse", "DTickDataBidOffer", titled("最佳買賣價查詢回覆物件"));
    response_class(m, "DTickDataBeforeBidOfferResponse", "DTickDataBeforeBidOffer", titled("試搓最佳買賣價查詢回覆物件"));
}
