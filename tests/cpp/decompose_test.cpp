/*
 * Checks STL decomposition, seasonal strength and the choice of seasonal differencing against
 * reference values held in CSV files in the test data directory. read_reference parses
 * stl_reference.csv, and all_series merges the seasonal series of r_series.csv with synthetic
 * series stored as "data" rows. The tests then group reference rows by series and setting name,
 * and settings_named turns each setting name into StlSettings. Other tests pin down default window
 * rules, the OCSB stopping points, the near-constancy rule and exact error messages.
 */
#include "decompose.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "start_params.hpp"

namespace tembrel {
namespace {

// Tolerances of the R comparisons (also stated in stl_reference.csv).
constexpr double COMPONENT_TOLERANCE = 1e-10;  // relative to max|y| of the series
constexpr double STRENGTH_TOLERANCE = 1e-10;   // absolute

// The period stays 0 until a meta line or a synthetic data row sets it.
struct Series {
    std::size_t period = 0;
    std::vector<double> values;
};

/// One row of stl_reference.csv.
struct ReferenceRow {
    std::string series, quantity, setting;
    std::size_t index;
    double value;
};

// Splits on every comma with no quoting. std::getline drops a trailing empty field, so "a,b,"
// yields two fields.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) fields.push_back(field);
    return fields;
}

// A missing file is recorded as a non-fatal failure and the stream is still returned, so callers
// then read no lines.
std::ifstream open_data(const std::string& name) {
    std::ifstream in(std::string(TEMBREL_TEST_DATA_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << "cannot open " << name;
    return in;
}

/// The seasonal series of r_series.csv, by name, with their periods.
std::map<std::string, Series> read_r_series() {
    // A meta line carries the name, ending at the next space, and the period after "period=".
    // Other lines give the name in column 0 and the value in column 2, appended in file order.
    // Blank, comment and header lines are skipped.
    std::map<std::string, Series> out;
    std::ifstream in = open_data("r_series.csv");
    std::string line;
    const std::string meta = "# meta: name=";
    while (std::getline(in, line)) {
        if (line.rfind(meta, 0) == 0) {
            // With no space after the name, find returns npos and substr takes the rest of the
            // line.
            const std::string name = line.substr(meta.size(), line.find(' ', meta.size()) - meta.size());
            const auto at = line.find("period=") + 7;
            out[name].period = std::stoul(line.substr(at, line.find(' ', at) - at));
        } else if (!line.empty() && line[0] != '#' && line.rfind("series,", 0) != 0) {
            const auto f = split(line);
            out[f[0]].values.push_back(std::stod(f[2]));
        }
    }
    return out;
}

// Blank, '#' and header lines are skipped. The columns are series, quantity, setting, index and
// value.
std::vector<ReferenceRow> read_reference() {
    std::vector<ReferenceRow> rows;
    std::ifstream in = open_data("stl_reference.csv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("series,", 0) == 0) continue;
        const auto f = split(line);
        rows.push_back({f[0], f[1], f[2], std::stoul(f[3]), std::stod(f[4])});
    }
    return rows;
}

/// Every series the reference uses: the seasonal ones of r_series.csv and
/// the synthetic one stored in the reference itself.
std::map<std::string, Series> all_series(const std::vector<ReferenceRow>& reference) {
    // Synthetic series arrive as "data" rows. Their period is fixed at 12 and their values follow
    // row order.
    auto series = read_r_series();
    for (const auto& row : reference) {
        if (row.quantity != "data") continue;
        series[row.series].period = 12;
        series[row.series].values.push_back(row.value);
    }
    return series;
}

/// The STL settings named in export_stl_reference.R.
StlSettings settings_named(const std::string& name, std::size_t period, std::size_t n) {
    // Any name other than these fails the expectation below but still returns the custom settings.
    if (name == "s11") return StlSettings::defaults(period, 11);
    if (name == "s7") return StlSettings::defaults(period, 7);
    if (name == "s7_robust") return StlSettings::defaults(period, 7, true);
    if (name == "s35") return StlSettings::defaults(period, 35);
    if (name == "periodic") return StlSettings::periodic_defaults(period, n);
    EXPECT_EQ(name, "custom");
    StlSettings s;
    s.s_window = 13;
    s.s_degree = 1;
    s.t_window = 15;
    s.t_degree = 1;
    s.l_window = 9;
    s.l_degree = 0;
    s.s_jump = 1;
    s.t_jump = 4;
    s.l_jump = 1;
    s.inner = 3;
    s.outer = 2;
    return s;
}

// Applies seasonal_difference(y, 1, period) `times` times; with times = 0, y comes back unchanged.
std::vector<double> differenced(std::vector<double> y, std::size_t period, std::size_t times) {
    for (std::size_t d = 0; d < times; ++d) y = seasonal_difference(y, 1, period);
    return y;
}

TEST(decompose_test, defaults_follow_the_customary_window_rules) {
    // Monthly, s_window 11: t = next odd ≥ ⌈18/(1 − 1.5/11)⌉ = ⌈20.84⌉ = 21,
    // l = 13, jumps ⌈11/10⌉ = 2, ⌈21/10⌉ = 3, ⌈13/10⌉ = 2.
    const StlSettings m = StlSettings::defaults(12, 11);
    EXPECT_EQ(m.t_window, 21u);
    EXPECT_EQ(m.l_window, 13u);
    EXPECT_EQ(m.s_jump, 2u);
    EXPECT_EQ(m.t_jump, 3u);
    EXPECT_EQ(m.l_jump, 2u);
    // Without robustness: two inner passes and no outer ones. The robust quarterly case below
    // expects one inner and fifteen outer passes.
    EXPECT_EQ(m.inner, 2u);
    EXPECT_EQ(m.outer, 0u);
    // Quarterly, robust: t = ⌈6/(1 − 1.5/7)⌉ = ⌈7.64⌉ = 8 → 9, l = 5.
    const StlSettings q = StlSettings::defaults(4, 7, true);
    EXPECT_EQ(q.t_window, 9u);
    EXPECT_EQ(q.l_window, 5u);
    EXPECT_EQ(q.inner, 1u);
    EXPECT_EQ(q.outer, 15u);
}

TEST(decompose_test, components_match_r_stl) {
    const auto reference = read_reference();
    const auto series = all_series(reference);
    std::map<std::pair<std::string, std::string>, std::map<std::string, std::vector<double>>> cases;
    // Values are appended in file order, so each component vector is indexed by time as the file
    // lists it.
    for (const auto& row : reference)
        if (row.quantity == "seasonal" || row.quantity == "trend" || row.quantity == "remainder")
            cases[{row.series, row.setting}][row.quantity].push_back(row.value);
    // Eight series and setting combinations are expected, guarding against a truncated or
    // misparsed reference file.
    ASSERT_EQ(cases.size(), 8u);

    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(key.first + " " + key.second);
        const Series& s = series.at(key.first);
        const auto fit = stl_decompose(s.values, s.period,
                                       settings_named(key.second, s.period, s.values.size()));
        ASSERT_OK(fit);
        // The tolerance scales with the series' largest |y|: a series peaking at 600 allows 6e-8
        // absolute.
        double scale = 0.0;
        for (double v : s.values) scale = std::max(scale, std::abs(v));
        const std::pair<const char*, const std::vector<double>*> parts[] = {
            {"seasonal", &fit->seasonal}, {"trend", &fit->trend}, {"remainder", &fit->remainder}};
        for (const auto& [name, got] : parts) {
            SCOPED_TRACE(name);
            const auto& want = expected.at(name);
            ASSERT_EQ(got->size(), want.size());
            for (std::size_t t = 0; t < want.size(); ++t)
                ASSERT_NEAR((*got)[t], want[t], COMPONENT_TOLERANCE * scale) << "at index " << t;
        }
    }
}

TEST(decompose_test, seasonal_strength_matches_forecast_on_every_seasonal_series) {
    const auto reference = read_reference();
    const auto series = all_series(reference);
    std::size_t checked = 0;
    for (const auto& row : reference) {
        if (row.quantity != "strength") continue;
        SCOPED_TRACE(row.series + " " + row.setting);
        const Series& s = series.at(row.series);
        // The setting text from its third character on gives the number of seasonal differences
        // applied before measuring strength.
        const std::size_t d = std::stoul(row.setting.substr(2));
        const auto strength = seasonal_strength(differenced(s.values, s.period, d), s.period);
        ASSERT_OK(strength);
        EXPECT_NEAR(*strength, row.value, STRENGTH_TOLERANCE);
        ++checked;
    }
    EXPECT_EQ(checked, 29u);  // 14 series at D = 0 and 1; the synthetic one also at D = 2
}

TEST(decompose_test, seasonal_differences_match_nsdiffs) {
    const auto reference = read_reference();
    const auto series = all_series(reference);
    std::map<std::pair<std::string, std::size_t>, double> strengths;
    // Maps (series, D) to the reference strength, so each step below can be checked against the
    // strength at its own depth.
    for (const auto& row : reference)
        if (row.quantity == "strength")
            strengths[{row.series, std::stoul(row.setting.substr(2))}] = row.value;
    std::size_t checked = 0;
    for (const auto& row : reference) {
        if (row.quantity != "nsdiffs") continue;
        SCOPED_TRACE(row.series + " " + row.setting);
        const Series& s = series.at(row.series);
        // The setting text from its seventh character on gives max_D.
        const std::size_t max_D = std::stoul(row.setting.substr(6));
        const auto choice =
            choose_seasonal_differences(s.values, s.period, SeasonalTest::strength, max_D);
        ASSERT_OK(choice);
        EXPECT_EQ(static_cast<double>(choice->order), row.value);
        // Each step tested the series differenced step.differences times and
        // saw R's strength for it; only the last may decline to difference.
        for (std::size_t k = 0; k < choice->steps.size(); ++k) {
            const DifferencingStep& step = choice->steps[k];
            EXPECT_EQ(step.differences, k);
            EXPECT_NEAR(step.statistic, strengths.at({row.series, k}), STRENGTH_TOLERANCE);
            // Each step's decision is exactly "strength above the threshold". Every step but the
            // last must decide to difference again.
            EXPECT_EQ(step.difference_more, step.statistic > SEASONAL_STRENGTH_THRESHOLD);
            if (k + 1 < choice->steps.size()) EXPECT_TRUE(step.difference_more);
        }
        ++checked;
    }
    EXPECT_EQ(checked, 29u);  // 13 series at max_D = 1, 2; the synthetic one also at 3
}

/// One row of ocsb_reference.csv (export_ocsb_reference.R): the statistics
/// of the first two tests nsdiffs(test = "ocsb") makes and its decisions.
struct OcsbDecision {
    std::string series;
    double critical, statistic, statistic_diff1;
    std::array<std::size_t, 3> nsdiffs;  // at max.D = 1, 2, 3
};

std::vector<OcsbDecision> read_ocsb_decisions() {
    std::vector<OcsbDecision> rows;
    std::ifstream in = open_data("ocsb_reference.csv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("series,", 0) == 0) continue;
        const auto f = split(line);
        rows.push_back({f[0], std::stod(f[3]), std::stod(f[5]), std::stod(f[11]),
                        {std::stoul(f[12]), std::stoul(f[13]), std::stoul(f[14])}});
    }
    return rows;
}

TEST(decompose_test, ocsb_seasonal_differences_match_nsdiffs) {
    const auto series = all_series(read_reference());
    std::size_t checked = 0;
    for (const auto& ref : read_ocsb_decisions()) {
        const Series& s = series.at(ref.series);
        for (std::size_t max_D = 1; max_D <= 3; ++max_D) {
            SCOPED_TRACE(ref.series + " max_D " + std::to_string(max_D));
            const auto choice = choose_seasonal_differences(s.values, s.period, SeasonalTest::ocsb, max_D);
            ASSERT_OK(choice);
            EXPECT_EQ(choice->order, ref.nsdiffs[max_D - 1]);
            ASSERT_GE(choice->steps.size(), 1u);
            const double expected[] = {ref.statistic, ref.statistic_diff1};
            for (std::size_t k = 0; k < choice->steps.size(); ++k) {
                const DifferencingStep& step = choice->steps[k];
                EXPECT_EQ(step.differences, k);
                // Reference statistics exist only for the first two tests; later steps are checked
                // for their decision alone.
                if (k < 2) EXPECT_NEAR(step.statistic, expected[k], 1e-10 * std::abs(expected[k]));
                // The decision is compared against the series' own critical value, not a shared
                // threshold.
                EXPECT_EQ(step.difference_more, step.statistic > ref.critical);
                if (k + 1 < choice->steps.size()) EXPECT_TRUE(step.difference_more);
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 42u);  // 14 series at max_D = 1, 2, 3
}

// Where forecast 8.20's nsdiffs(test = "ocsb") stops (R 4.2.2, the tests
// counted by tracing ocsb.test): a constant and max.D = 0 take no difference;
// a seasonal pattern plus a line has Δ₁Δ₄y = 0, the test fails and D stays 0;
// the 30-value seasonal walk below (set.seed(11); e <- rnorm(30);
// diffinv(e[1:18], lag = 12)) is tested once (statistic 0.02338623680397155,
// no lags), differenced, and its 18 remaining values, fewer than two periods,
// are not tested again: D = 1 at max.D = 2.
TEST(decompose_test, ocsb_choice_stops_where_nsdiffs_does) {
    // Period 4: a repeating pattern plus 0.5·t, so the seasonal difference is the constant 2.
    std::vector<double> periodic;
    for (std::size_t t = 0; t < 40; ++t)
        periodic.push_back(std::array{1.0, 5.0, 2.0, 8.0}[t % 4] + 0.5 * static_cast<double>(t));
    // Twelve zeros followed by the eighteen listed values: thirty values in all.
    std::vector<double> walk(12, 0.0);
    for (double v : {-0.59103110258436842, 0.026594369016167005, -1.516553097081865,
                     -1.3626533492958086, 1.1784891560316197, -0.93415131967336518,
                     1.3236056462120183, 0.62491778994471359, -0.045722955706094727,
                     -1.0041205756722797, -0.82843323666395785, -0.34835172517298096,
                     -2.1293244996714176, -0.22897087644878628, -2.6664981297894186,
                     -1.3503263816163407, 0.9555196152839982, -0.046379671762062258})
        walk.push_back(v);
    const struct {
        std::string name;
        std::vector<double> y;
        // For each case: the expected D and the expected number of test steps taken.
        std::size_t period, max_D, order, tests;
    } cases[] = {
        {"constant", std::vector<double>(48, 2.0), 12, 2, 0, 0},
        {"max_D 0", walk, 12, 0, 0, 0},
        {"pattern plus line", periodic, 4, 2, 0, 0},
        {"seasonal walk", walk, 12, 2, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = choose_seasonal_differences(c.y, c.period, SeasonalTest::ocsb, c.max_D);
        ASSERT_OK(choice);
        EXPECT_EQ(choice->order, c.order);
        EXPECT_EQ(choice->steps.size(), c.tests);
    }
    const auto walk_choice = choose_seasonal_differences(walk, 12, SeasonalTest::ocsb, 2);
    ASSERT_OK(walk_choice);
    ASSERT_EQ(walk_choice->steps.size(), 1u);
    // The tolerance is relative: 1e-10 of the statistic's size.
    EXPECT_NEAR(walk_choice->steps[0].statistic, 0.02338623680397155, 1e-10 * 0.0234);
}

TEST(decompose_test, constant_and_purely_periodic_series) {
    // A constant: every loess reproduces it (weights sum to one), so the trend
    // is the constant and seasonal and remainder vanish; the strength is 0.
    const std::vector<double> flat(48, 3.5);
    const auto fit = stl_decompose(flat, 12, StlSettings::defaults(12, 11));
    ASSERT_OK(fit);
    for (std::size_t t = 0; t < flat.size(); ++t) {
        EXPECT_NEAR(fit->trend[t], 3.5, 1e-13);
        EXPECT_NEAR(fit->seasonal[t], 0.0, 1e-13);
    }
    const auto strength = seasonal_strength(flat, 12);
    ASSERT_OK(strength);
    EXPECT_EQ(*strength, 0.0);
    // A constant series takes no test at all and keeps D = 0.
    const auto flat_choice = choose_seasonal_differences(flat, 12, SeasonalTest::strength, 2);
    ASSERT_OK(flat_choice);
    EXPECT_EQ(flat_choice->order, 0u);
    EXPECT_TRUE(flat_choice->steps.empty());

    // A pattern repeating exactly plus a line: the seasonal difference is the
    // constant 4·0.5, so one difference is taken and nothing is tested after.
    std::vector<double> periodic;
    for (std::size_t t = 0; t < 40; ++t)
        periodic.push_back(std::array{1.0, 5.0, 2.0, 8.0}[t % 4] + 0.5 * static_cast<double>(t));
    const auto choice = choose_seasonal_differences(periodic, 4, SeasonalTest::strength, 2);
    ASSERT_OK(choice);
    EXPECT_EQ(choice->order, 1u);
    ASSERT_EQ(choice->steps.size(), 1u);
    // The single test sees near-total seasonal strength, above 0.999, and so differences once.
    EXPECT_GT(choice->steps[0].statistic, 0.999);
}

TEST(decompose_test, short_series_and_zero_max_D_take_no_difference) {
    // Two full periods or fewer: nothing to decompose, so no test and D = 0.
    std::vector<double> y;
    // Twenty-four values are exactly two periods of 12, not more than two, so no test runs even
    // when max_D is 1.
    for (std::size_t t = 0; t < 24; ++t) y.push_back(std::sin(0.5 * static_cast<double>(t)) + 0.1 * t);
    for (std::size_t max_D : {0u, 1u}) {
        const auto choice = choose_seasonal_differences(y, 12, SeasonalTest::strength, max_D);
        ASSERT_OK(choice);
        EXPECT_EQ(choice->order, 0u);
        EXPECT_TRUE(choice->steps.empty());
    }
}

TEST(decompose_test, constancy_is_judged_on_the_values_that_differ) {
    // Mean |y_t − y_0| over the differing values, relative to their mean |y_t|
    // (absolute when that is at most 1.49e-8), against 1.49e-8.
    struct Case {
        std::vector<double> y;
        bool constant;
    };
    std::vector<double> nineteen_ones(19, 1.0);
    auto with_last = [&](double v) { auto y = nineteen_ones; y.push_back(v); return y; };
    // With nineteen ones and a last value of 1 + 2e-7, only that value differs. The mean gap is
    // 2e-7 against a mean |y| near 1, giving a ratio of 2e-7 > 1.49e-8, so the series is not
    // constant. With 0 and 1e-9, the mean |y| of 1e-9 is at most 1.49e-8, so the absolute gap 1e-9
    // is judged and passes.
    const Case cases[] = {
        {{}, true},
        {{1.0, 1.0, 1.0}, true},
        {{1.0, 1.0 + 1e-9}, true},
        {{1.0, 1.0 + 1e-7}, false},
        {{0.0, 1e-9}, true},
        {{0.0, 0.0, 1e-7}, false},
        // Equal values do not dilute the mean: 2e-7 relative is not constant.
        {with_last(1.0 + 2e-7), false},
        {with_last(1.0 + 1e-8), true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(detail::is_nearly_constant(cases[i].y), cases[i].constant);
    }
}

TEST(decompose_test, invalid_inputs_give_errors) {
    std::vector<double> y(36);
    for (std::size_t t = 0; t < y.size(); ++t) y[t] = static_cast<double>(t % 12);
    std::vector<double> with_nan = y;
    with_nan[5] = std::numeric_limits<double>::quiet_NaN();
    // Exactly two full periods, which is one short of what decomposition needs.
    const std::vector<double> two_periods(y.begin(), y.begin() + 24);
    const StlSettings monthly = StlSettings::defaults(12, 11);

    EXPECT_SARIMAX_ERROR(stl_decompose(y, 1, StlSettings::defaults(1, 11)), InvalidInput,
                         "invalid input: stl: the period must be at least 2, got 1");
    EXPECT_SARIMAX_ERROR(stl_decompose(two_periods, 12, monthly), Data,
                         "data error: stl: the series needs more than two full periods, got 24 "
                         "values for period 12");
    EXPECT_SARIMAX_ERROR(stl_decompose(with_nan, 12, monthly), Data,
                         "data error: stl: the series has a non-finite value at index 5");
    StlSettings bad_degree = monthly;
    bad_degree.t_degree = 2;
    EXPECT_SARIMAX_ERROR(stl_decompose(y, 12, bad_degree), InvalidInput,
                         "invalid input: stl: 't_degree' must be 0 or 1, got 2");
    StlSettings no_jump = monthly;
    no_jump.l_jump = 0;
    EXPECT_SARIMAX_ERROR(stl_decompose(y, 12, no_jump), InvalidInput,
                         "invalid input: stl: 'l_jump' must be at least 1");

    // The too-short message from seasonal_strength carries the stl prefix, while its non-finite
    // message carries its own.
    EXPECT_SARIMAX_ERROR(seasonal_strength(two_periods, 12), Data,
                         "data error: stl: the series needs more than two full periods, got 24 "
                         "values for period 12");
    EXPECT_SARIMAX_ERROR(seasonal_strength(with_nan, 12), Data,
                         "data error: seasonal_strength: the series has a non-finite value at "
                         "index 5");
    EXPECT_SARIMAX_ERROR(choose_seasonal_differences(y, 1, SeasonalTest::strength, 1),
                         InvalidInput,
                         "invalid input: choose_seasonal_differences: the period must be at "
                         "least 2, got 1");
    EXPECT_SARIMAX_ERROR(choose_seasonal_differences(with_nan, 12, SeasonalTest::strength, 1),
                         Data,
                         "data error: choose_seasonal_differences: the series has a non-finite "
                         "value at index 5");
}

}  // namespace
}  // namespace tembrel
