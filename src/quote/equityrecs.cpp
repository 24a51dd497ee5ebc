// Listed and over-the-counter stock quote records, built from the fields of
// one package after its transaction code, and the result classes of the
// snapshot queries.  All are dataclasses; the records keep their own
// constructor.
#include "common/quoterecords.hpp"

namespace {

using kc::quote::Col;
using kc::quote::Conv;
constexpr Conv T = Conv::text, I = Conv::builtin_int, F = Conv::builtin_float;

// The basic-data records convert nothing, whatever their declared types.
constexpr Col kBase[] = {
    {"stock_code", "str", 0, T},
    {"product_name", "str", 1, T},
    {"industry", "str", 2, T},
    {"security_type", "str", 3, T},
    {"stock_abnormal_code", "str", 4, T},
    {"reference_price", "float", 5, T},
    {"upper_limit_price", "float", 6, T},
    {"lower_limit_price", "float", 7, T},
    {"non_10_denomination", "bool", 8, T},
    {"abnormal_recommendation_note", "str", 9, T},
    {"special_abnormal_security_note", "str", 10, T},
    {"day_trading_note", "str", 11, T},
    {"exempt_short_selling_note", "str", 12, T},
    {"exempt_borrowing_short_selling_note", "str", 13, T},
    {"matching_cycle_seconds", "int", 14, T},
    {"foreign_stock_identifier", "str", 15, T},
    {"trading_unit", "int", 16, T},
    {"trading_currency_code", "str", 17, T},
};

// Same columns as kBase except that stock_type sits at position 5 and pushes the prices and notes
// up by one; with no foreign_stock_identifier, both tables still end at position 17 with 18
// fields.
constexpr Col kOTCBase[] = {
    {"stock_code", "str", 0, T},
    {"product_name", "str", 1, T},
    {"industry", "str", 2, T},
    {"security_type", "str", 3, T},
    {"stock_abnormal_code", "str", 4, T},
    {"stock_type", "str", 5, T},
    {"reference_price", "float", 6, T},
    {"upper_limit_price", "float", 7, T},
    {"lower_limit_price", "float", 8, T},
    {"non_10_denomination", "bool", 9, T},
    {"abnormal_recommendation_note", "str", 10, T},
    {"special_abnormal_security_note", "str", 11, T},
    {"day_trading_note", "str", 12, T},
    {"exempt_short_selling_note", "str", 13, T},
    {"exempt_borrowing_short_selling_note", "str", 14, T},
    {"matching_cycle_seconds", "int", 15, T},
    {"trading_unit", "int", 16, T},
    {"trading_currency_code", "str", 17, T},
};

// Positions 7 to 16 hold five bid levels and 17 to 26 five ask levels, each a price at the odd
// position followed by its volume. For example, best_ask_price_3 is at 17 + 2·2 = 21. Only the
// first four fields stay text.
constexpr Col kTick[] = {
    {"stock_code", "str", 0, T},
    {"match_time", "str", 1, T},
    {"limit_up_down_note", "str", 2, T},
    {"status_note", "str", 3, T},
    {"cumulative_volume", "int", 4, I},
    {"trade_price", "float", 5, F},
    {"trade_volume", "int", 6, I},
    {"best_bid_price_1", "float", 7, F},  {"best_bid_volume_1", "int", 8, I},
    {"best_bid_price_2", "float", 9, F},  {"best_bid_volume_2", "int", 10, I},
    {"best_bid_price_3", "float", 11, F}, {"best_bid_volume_3", "int", 12, I},
    {"best_bid_price_4", "float", 13, F}, {"best_bid_volume_4", "int", 14, I},
    {"best_bid_price_5", "float", 15, F}, {"best_bid_volume_5", "int", 16, I},
    {"best_ask_price_1", "float", 17, F}, {"best_ask_volume_1", "int", 18, I},
    {"best_ask_price_2", "float", 19, F}, {"best_ask_volume_2", "int", 20, I},
    {"best_ask_price_3", "float", 21, F}, {"best_ask_volume_3", "int", 22, I},
    {"best_ask_price_4", "float", 23, F}, {"best_ask_volume_4", "int", 24, I},
    {"best_ask_price_5", "float", 25, F}, {"best_ask_volume_5", "int", 26, I},
};

// Seven fields: the prices are converted to float and the volume to int, while the code and time
// stay text.
constexpr Col kOpenClose[] = {
    {"stock_code", "str", 0, T},
    {"open_price", "float", 1, F},
    {"high_price", "float", 2, F},
    {"low_price", "float", 3, F},
    {"last_trade_price", "float", 4, F},
    {"cumulative_volume", "int", 5, I},
    {"time", "str", 6, T},
};

// Three fields, and only latest_index is converted.
constexpr Col kIndex[] = {
    {"index_code", "str", 0, T},
    {"index_time", "str", 1, T},
    {"latest_index", "float", 2, F},
};

// Cols must be a reference to a table with static storage, because it is a template argument. The
// same table supplies both the columns and the list_init constructor.
template <const auto& Cols>
void record(nb::module_& m, const char* name, const char* title) {
    // Each record class takes a single parameter, data, has no defaults, and is built as a
    // dataclass.
    kc::quote::quote_record<Cols, &kc::quote::list_init<Cols>>(m, name, title, {"data"}, {},
                                  /*as_dataclass=*/true);
}

}  // namespace

NB_MODULE(equityrecs, m) {
    kc::module_setup(m, "證券行情物件");
    kc::star_import(m, "kestrel.core.common");
    // Makes `dataclass` available in the module namespace next to the record classes built as
    // dataclasses.
    kc::import_name(m, "dataclasses", "dataclass");

    using kc::quote::titled;
    record<kBase>(m, "BaseData", titled("個股基本資料回覆").c_str());
    // This docstring is passed exactly as written rather than through titled.
    record<kOTCBase>(m, "OTCBaseData", "\n   上櫃股票個股基本資料 \n    ");
    record<kTick>(m, "TickData", titled("個股競價交易即時行情資訊").c_str());
    record<kOpenClose>(m, "TickDataOpenClose", titled("個股競價交易開(收)盤價資料").c_str());
    record<kIndex>(m, "IndexData", titled("指數資料").c_str());

    using kc::quote::response_class;
    // Each result class names its record class by string, so these lines run after the records
    // they name are registered.
    response_class(m, "BaseDataResponse", "BaseData", titled("查詢個股基本資料回覆物件"));
    response_class(m, "TickDataResponse", "TickData", titled("查詢個股競價交易即時行情資訊回覆物件"));
    response_class(m, "TickDataOpenCloseResponse", "TickDataOpenClose", titled("查詢個股競價交易開(收)盤價資料回覆物件"));
    response_class(m, "IndexDataResponse", "IndexData", titled("查詢指數回覆物件"));
    response_class(m, "OTCBaseDataResponse", "OTCBaseData", titled("查詢上櫃股票個股基本資料回覆物件"));
}
