// Foreign futures and options quote records: the contract key, one record
// per kind of market-data row, and the result classes of the snapshot queries.
#include "common/quoterecords.hpp"

namespace {

using kc::quote::Col;
using kc::quote::Conv;
using kc::quote::from_contract;
// Short names for the three conversions, so each column entry in the tables below fits on one
// line.
constexpr Conv T = Conv::text, F = Conv::common_float, N = Conv::common_number;

// Every record starts with the contract's fields; note that `cp` comes
// before `strike` here, while FContract takes `strike` first.
#define CONTRACT_COLS                                                                  \
    {"exchage", "str", from_contract, T}, {"symbol", "str", from_contract, T},         \
        {"ym", "str", from_contract, T}, {"cp", "str", from_contract, T},              \
        {"strike", "str", from_contract, T},                                           \
        {"display_denominator", "float", from_contract, F},                            \
        {"display_multiply", "float", from_contract, F}

// Each column gives a name, a type text, a source and a conversion. The source is either
// from_contract or the position of the value in the data row. Trade values sit at positions 1 to
// 4.
constexpr Col kTrade[] = {
    CONTRACT_COLS,
    {"total", "int", 1, N},
    {"lastprice", "float", 2, F},
    {"lastvolume", "int", 3, N},
    {"time", "str", 4, T},
};

// Ten levels, price then volume, from element 1 on.
#define BOOK_COLS(side)                                                                          \
    {side "DOM1Price", "float", 1, F}, {side "DOM1Volume", "int", 2, N},                         \
        {side "DOM2Price", "float", 3, F}, {side "DOM2Volume", "int", 4, N},                     \
        {side "DOM3Price", "float", 5, F}, {side "DOM3Volume", "int", 6, N},                     \
        {side "DOM4Price", "float", 7, F}, {side "DOM4Volume", "int", 8, N},                     \
        {side "DOM5Price", "float", 9, F}, {side "DOM5Volume", "int", 10, N},                    \
        {side "DOM6Price", "float", 11, F}, {side "DOM6Volume", "int", 12, N},                   \
        {side "DOM7Price", "float", 13, F}, {side "DOM7Volume", "int", 14, N},                   \
        {side "DOM8Price", "float", 15, F}, {side "DOM8Volume", "int", 16, N},                   \
        {side "DOM9Price", "float", 17, F}, {side "DOM9Volume", "int", 18, N},                   \
        {side "DOM10Price", "float", 19, F}, {side "DOM10Volume", "int", 20, N}

// Bid and Offer differ only in the name prefix, which is joined to each literal at compile time.
// For example, BOOK_COLS("Bid") yields BidDOM1Price at position 1 and BidDOM10Volume at position
// 20. That gives each record 7 contract columns plus 20 book columns, 27 in all.
constexpr Col kBid[] = {CONTRACT_COLS, BOOK_COLS("Bid")};
constexpr Col kOffer[] = {CONTRACT_COLS, BOOK_COLS("Offer")};

// The implied bid comes before the implied offer, each as a price and then a volume, at positions
// 1 to 4.
constexpr Col kImplied[] = {
    CONTRACT_COLS,
    {"ImpliedBidPrice", "float", 1, F},
    {"ImpliedBidVolume", "int", 2, N},
    {"ImpliedOfferPrice", "float", 3, F},
    {"ImpliedOfferVolume", "int", 4, N},
};

// High, open-close and settle records each add just two prices, read from positions 1 and 2.
constexpr Col kHighLow[] = {CONTRACT_COLS, {"High", "float", 1, F}, {"Low", "float", 2, F}};
constexpr Col kOpenclose[] = {CONTRACT_COLS, {"Opening", "float", 1, F}, {"Closing", "float", 2, F}};
constexpr Col kSettle[] = {CONTRACT_COLS, {"CurrStl", "float", 1, F}, {"NewStl", "float", 2, F}};

#undef BOOK_COLS
#undef CONTRACT_COLS

// The table is passed by reference as a template argument, so each table gets its own
// instantiation. contract_init is specialised for that same table, so a record is always built
// with the column list it was declared with.
template <const auto& Cols>
void record(nb::module_& m, const char* name, const char* doc) {
    kc::quote::quote_record<Cols, &kc::quote::contract_init<Cols>>(m, name, doc, {"contract", "data"});
}

}  // namespace

NB_MODULE(overseasrecs, m) {
    kc::module_setup(m, "外期行情物件");
    kc::star_import(m, "kestrel.core.common");
    kc::import_name(m, "dataclasses", "dataclass");

    // This lists the same seven contract fields as CONTRACT_COLS, but with strike fourth and cp
    // fifth. Any positional copy from a record's first seven columns must swap those two.
    kc::result_class(m, "FContract", nullptr,
                     {{"exchage", "str"},
                      {"symbol", "str"},
                      {"ym", "str"},
                      {"strike", "str"},
                      {"cp", "str"},
                      {"display_denominator", "float"},
                      {"display_multiply", "float"}});

    // One record class per kind of market-data row, each paired with its column table and a
    // description.
    record<kTrade>(m, "FTickDataTrade", "即時成交價量");
    record<kBid>(m, "FTickDataBid", "即時最佳買進報價");
    record<kOffer>(m, "FTickDataOffer", "即時最佳賣出報價");
    record<kImplied>(m, "FTickDataImplied", "即時隱含買賣價量");
    record<kHighLow>(m, "FTickDataHighLow", "即時最高最低價");
    record<kOpenclose>(m, "FTickDataOpenclose", "即時開收盤價");
    record<kSettle>(m, "FTickDataSettle", "即時結算價");

    using kc::quote::response_class;
    using kc::quote::titled;
    // Each response class names its record class by the exact string it was registered with just
    // above.
    response_class(m, "FTickDataTradeResponse", "FTickDataTrade", titled("成交價量查詢回覆物件"));
    response_class(m, "FTickDataBidResponse", "FTickDataBid", titled("最佳買價量查詢回覆物件"));
    response_class(m, "FTickDataOfferResponse", "FTickDataOffer", titled("最佳賣價量查詢回覆物件"));
    response_class(m, "FTickDataImpliedResponse", "FTickDataImplied", titled("隱含價量查詢回覆物件"));
    response_class(m, "FTickDataHighLowResponse", "FTickDataHighLow", titled("最高最低價查詢回覆物件"));
    response_class(m, "FTickDataOpencloseResponse", "FTickDataOpenclose", titled("開收盤價查詢回覆物件"));
    response_class(m, "FTickDataSettleResponse", "FTickDataSettle", titled("結算價查詢回覆物件"));
}
