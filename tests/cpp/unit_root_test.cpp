// KPSS, ADF and PP statistics and the choice of d against urca and
// forecast::ndiffs (tests/data/unit_root_reference.csv, written by
// export_unit_root_reference.R), OCSB statistics against forecast::ocsb.test
// (tests/data/ocsb_reference.csv, written by export_ocsb_reference.R),
// against hand-derived values, and the error cases.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_util.hpp"
#include "unit_root.hpp"

namespace tembrel {
namespace {

const std::string DATA_DIR = TEMBREL_TEST_DATA_DIR;

std::vector<std::string> split_csv(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ',')) fields.push_back(field);
    return fields;
}

/// The data lines of a CSV file (comments and the column header skipped).
std::vector<std::vector<std::string>> read_rows(const std::string& file) {
    std::ifstream in(DATA_DIR + "/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    bool header_seen = false;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#') continue;
        if (!header_seen) {
            header_seen = true;
            continue;
        }
        rows.push_back(split_csv(line));
    }
    return rows;
}

/// The series of r_series.csv by name (rows: series,index,value in time order).
std::map<std::string, std::vector<double>> read_series() {
    std::map<std::string, std::vector<double>> series;
    for (const auto& row : read_rows("r_series.csv")) series[row[0]].push_back(std::stod(row[2]));
    return series;
}

/// One row of unit_root_reference.csv.
struct Reference {
    std::string series;
    std::size_t n, lag, lag_diff1;
    double kpss_level, kpss_trend, kpss_level_diff1;
    std::size_t ndiffs_kpss, ndiffs_kpss_a10, ndiffs_kpss_a025, ndiffs_kpss_maxd1;
    std::size_t ndiffs_adf, ndiffs_adf_a10, ndiffs_adf_a025;
    double adf, adf_diff1;
    std::size_t ndiffs_pp, ndiffs_pp_a10, ndiffs_pp_a025;
    double pp, pp_diff1;
};

std::vector<Reference> read_reference() {
    std::vector<Reference> refs;
    for (const auto& f : read_rows("unit_root_reference.csv")) {
        refs.push_back({f[0], std::stoul(f[1]), std::stoul(f[2]), std::stoul(f[5]), std::stod(f[3]),
                        std::stod(f[4]), std::stod(f[6]), std::stoul(f[7]), std::stoul(f[8]),
                        std::stoul(f[9]), std::stoul(f[10]), std::stoul(f[11]),
                        std::stoul(f[15]), std::stoul(f[16]), std::stod(f[13]),
                        std::stod(f[14]), std::stoul(f[12]), std::stoul(f[19]),
                        std::stoul(f[20]), std::stod(f[17]), std::stod(f[18])});
    }
    return refs;
}

constexpr double STAT_RTOL = 1e-10;

void expect_relative(double actual, double expected) {
    EXPECT_NEAR(actual, expected, STAT_RTOL * std::abs(expected));
}

std::vector<double> differenced(const std::vector<double>& y) {
    std::vector<double> d(y.size() - 1);
    for (std::size_t t = 0; t + 1 < y.size(); ++t) d[t] = y[t + 1] - y[t];
    return d;
}

TEST(unit_root_test, kpss_statistics_match_urca_at_the_ndiffs_lag) {
    const auto series = read_series();
    const auto refs = read_reference();
    ASSERT_EQ(refs.size(), 26u);
    for (const auto& ref : refs) {
        SCOPED_TRACE(ref.series);
        const auto& y = series.at(ref.series);
        ASSERT_EQ(y.size(), ref.n);
        EXPECT_EQ(detail::kpss_lag(ref.n), ref.lag);
        EXPECT_EQ(detail::kpss_lag(ref.n - 1), ref.lag_diff1);
        const auto level = kpss_statistic(y, false, ref.lag);
        const auto trend = kpss_statistic(y, true, ref.lag);
        const auto level_diff1 = kpss_statistic(differenced(y), false, ref.lag_diff1);
        ASSERT_OK(level);
        ASSERT_OK(trend);
        ASSERT_OK(level_diff1);
        expect_relative(*level, ref.kpss_level);
        expect_relative(*trend, ref.kpss_trend);
        expect_relative(*level_diff1, ref.kpss_level_diff1);
    }
}

TEST(unit_root_test, kpss_orders_match_ndiffs) {
    const auto series = read_series();
    for (const auto& ref : read_reference()) {
        SCOPED_TRACE(ref.series);
        const auto& y = series.at(ref.series);
        const struct {
            double alpha;
            std::size_t max_d, expected;
        } cases[] = {{0.05, 2, ref.ndiffs_kpss},
                     {0.10, 2, ref.ndiffs_kpss_a10},
                     {0.025, 2, ref.ndiffs_kpss_a025},
                     {0.05, 1, ref.ndiffs_kpss_maxd1}};
        for (const auto& c : cases) {
            SCOPED_TRACE("alpha " + std::to_string(c.alpha) + " max_d " + std::to_string(c.max_d));
            const auto choice = choose_differences(y, UnitRootTest::kpss, c.alpha, c.max_d);
            ASSERT_OK(choice);
            EXPECT_EQ(choice->order, c.expected);
            // The first two tests are those of y and Δy.
            ASSERT_GE(choice->steps.size(), 1u);
            expect_relative(choice->steps[0].statistic, ref.kpss_level);
            if (choice->steps.size() > 1) {
                expect_relative(choice->steps[1].statistic, ref.kpss_level_diff1);
            }
            for (std::size_t i = 0; i < choice->steps.size(); ++i) {
                const auto& step = choice->steps[i];
                EXPECT_EQ(step.differences, i);
                EXPECT_EQ(step.p_value, detail::kpss_p_value(step.statistic, false));
                EXPECT_EQ(step.difference_more, step.p_value < c.alpha);
            }
        }
    }
}

TEST(unit_root_test, adf_statistics_and_orders_match_urca_and_ndiffs) {
    const auto series = read_series();
    for (const auto& ref : read_reference()) {
        SCOPED_TRACE(ref.series);
        const auto& y = series.at(ref.series);
        const auto adf = detail::adf_statistic(y);
        const auto adf_diff1 = detail::adf_statistic(differenced(y));
        ASSERT_OK(adf);
        ASSERT_OK(adf_diff1);
        expect_relative(*adf, ref.adf);
        expect_relative(*adf_diff1, ref.adf_diff1);
        const struct {
            double alpha;
            std::size_t expected;
        } cases[] = {{0.05, ref.ndiffs_adf}, {0.10, ref.ndiffs_adf_a10}, {0.025, ref.ndiffs_adf_a025}};
        for (const auto& c : cases) {
            SCOPED_TRACE("alpha " + std::to_string(c.alpha));
            const auto choice = choose_differences(y, UnitRootTest::adf, c.alpha, 2);
            ASSERT_OK(choice);
            EXPECT_EQ(choice->order, c.expected);
            ASSERT_GE(choice->steps.size(), 1u);
            expect_relative(choice->steps[0].statistic, ref.adf);
            for (const auto& step : choice->steps) EXPECT_EQ(step.difference_more, step.p_value > c.alpha);
        }
    }
}

TEST(unit_root_test, pp_statistics_and_orders_match_urca_and_ndiffs) {
    const auto series = read_series();
    for (const auto& ref : read_reference()) {
        SCOPED_TRACE(ref.series);
        const auto& y = series.at(ref.series);
        const auto pp = detail::pp_statistic(y);
        const auto pp_diff1 = detail::pp_statistic(differenced(y));
        ASSERT_OK(pp);
        ASSERT_OK(pp_diff1);
        expect_relative(*pp, ref.pp);
        expect_relative(*pp_diff1, ref.pp_diff1);
        const struct {
            double alpha;
            std::size_t expected;
        } cases[] = {{0.05, ref.ndiffs_pp}, {0.10, ref.ndiffs_pp_a10}, {0.025, ref.ndiffs_pp_a025}};
        for (const auto& c : cases) {
            SCOPED_TRACE("alpha " + std::to_string(c.alpha));
            const auto choice = choose_differences(y, UnitRootTest::pp, c.alpha, 2);
            ASSERT_OK(choice);
            EXPECT_EQ(choice->order, c.expected);
            ASSERT_GE(choice->steps.size(), 1u);
            expect_relative(choice->steps[0].statistic, ref.pp);
            if (choice->steps.size() > 1) expect_relative(choice->steps[1].statistic, ref.pp_diff1);
            for (const auto& step : choice->steps) {
                EXPECT_EQ(step.p_value, detail::pp_p_value(step.statistic, y.size() - step.differences));
                EXPECT_EQ(step.difference_more, step.p_value > c.alpha);
            }
        }
    }
}

// The short Bartlett lag urca reports (ur.pp(...)@lag, R 4.2.2, urca 1.3.3)
// by series length: ⌊4((n − 1)/100)^{1/4}⌋, so n = 100 still gives 3 and
// n = 101 the first 4. The critical values urca reports (@cval at n = 20, 98,
// 500) sit exactly at the 1, 5 and 10 % points of the p-value, which is
// linear between them and clamped outside.
TEST(unit_root_test, pp_lag_and_p_value_follow_urca) {
    const std::pair<std::size_t, std::size_t> lags[] = {
        {4, 1}, {20, 2}, {50, 3}, {98, 3}, {100, 3}, {101, 4}, {150, 4}, {500, 5}};
    for (const auto& [n, lag] : lags) EXPECT_EQ(detail::pp_lag(n), lag) << "n = " << n;
    const struct {
        std::size_t n;
        std::array<double, 3> critical;
    } cases[] = {
        {20, {-3.8302617728531856, -3.0293631578947369, -2.6551941828254848}},
        {98, {-3.4984540865129135, -2.8912153151238176, -2.5824008821341269}},
        {500, {-3.4456395134959297, -2.8676205481102488, -2.5699997554226686}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const auto& v = c.critical;
        EXPECT_NEAR(detail::pp_p_value(v[0], c.n), 0.01, 1e-12);
        EXPECT_NEAR(detail::pp_p_value(v[1], c.n), 0.05, 1e-12);
        EXPECT_NEAR(detail::pp_p_value(v[2], c.n), 0.10, 1e-12);
        EXPECT_NEAR(detail::pp_p_value(0.25 * v[0] + 0.75 * v[1], c.n), 0.04, 1e-12);
        EXPECT_NEAR(detail::pp_p_value(0.5 * v[1] + 0.5 * v[2], c.n), 0.075, 1e-12);
        EXPECT_EQ(detail::pp_p_value(v[0] - 1.0, c.n), 0.01);
        EXPECT_EQ(detail::pp_p_value(3.0, c.n), 0.10);
    }
}

// Short series under PP, as forecast 8.20's ndiffs handles them (R 4.2.2,
// the tests counted by tracing urca::ur.pp): three values give no statistic
// (the regression of two points on two coefficients fits exactly), so the
// five values below (set.seed(5); cumsum(rnorm(5)) + 0.3 * (1:5)) are tested
// at 5 and 4 values, asked for a difference each time, and ndiffs falls back
// from 2 to 1. urca's statistics: −1.1650815734336761 and −1.4862171011955727.
TEST(unit_root_test, pp_on_short_series_falls_back_like_ndiffs) {
    EXPECT_SARIMAX_ERROR(detail::pp_statistic(std::vector<double>{1, 2, 4}), Data,
                         "data error: the PP test needs at least 4 values, the series has 3");
    const std::vector<double> five{-0.54085548078629841, 1.143503862692286, 0.18801200006461927,
                                   0.55815476649194617, 2.5695956391943193};
    const auto choice = choose_differences(five, UnitRootTest::pp, 0.05, 2);
    ASSERT_OK(choice);
    EXPECT_EQ(choice->order, 1u);
    ASSERT_EQ(choice->steps.size(), 2u);
    expect_relative(choice->steps[0].statistic, -1.1650815734336761);
    expect_relative(choice->steps[1].statistic, -1.4862171011955727);
    const auto untested = choose_differences(std::vector<double>{1.0, 3.0, 2.0}, UnitRootTest::pp,
                                             0.05, 2);
    ASSERT_OK(untested);
    EXPECT_EQ(untested->order, 0u);
    EXPECT_TRUE(untested->steps.empty());
}

/// One row of ocsb_reference.csv.
struct OcsbReference {
    std::string series;
    std::size_t period, n, lag_order, lag_order_diff1;
    double critical, statistic, statistic_diff1;
    std::array<double, 4> statistic_fixed;
};

std::vector<OcsbReference> read_ocsb_reference() {
    std::vector<OcsbReference> refs;
    for (const auto& f : read_rows("ocsb_reference.csv")) {
        refs.push_back({f[0], std::stoul(f[1]), std::stoul(f[2]), std::stoul(f[4]),
                        std::stoul(f[10]), std::stod(f[3]), std::stod(f[5]), std::stod(f[11]),
                        {std::stod(f[6]), std::stod(f[7]), std::stod(f[8]), std::stod(f[9])}});
    }
    return refs;
}

/// The series of r_series.csv and the synthetic seasonal_rw2, whose values
/// stl_reference.csv stores as its quantity "data".
std::map<std::string, std::vector<double>> read_seasonal_series() {
    auto series = read_series();
    for (const auto& row : read_rows("stl_reference.csv"))
        if (row[1] == "data") series[row[0]].push_back(std::stod(row[4]));
    return series;
}

std::vector<double> seasonally_differenced(const std::vector<double>& y, std::size_t period) {
    std::vector<double> d(y.size() - period);
    for (std::size_t t = period; t < y.size(); ++t) d[t - period] = y[t] - y[t - period];
    return d;
}

TEST(unit_root_test, ocsb_statistics_and_lag_orders_match_forecast) {
    const auto series = read_seasonal_series();
    const auto refs = read_ocsb_reference();
    ASSERT_EQ(refs.size(), 14u);
    for (const auto& ref : refs) {
        SCOPED_TRACE(ref.series);
        const auto& y = series.at(ref.series);
        ASSERT_EQ(y.size(), ref.n);
        const auto test = ocsb_test(y, ref.period);
        ASSERT_OK(test);
        EXPECT_EQ(test->lag_order, ref.lag_order);
        expect_relative(test->statistic, ref.statistic);
        expect_relative(test->critical_value, ref.critical);
        for (std::size_t lags = 0; lags < 4; ++lags) {
            SCOPED_TRACE("fixed lags " + std::to_string(lags));
            const auto fixed = detail::ocsb_statistic(y, ref.period, lags);
            ASSERT_OK(fixed);
            expect_relative(*fixed, ref.statistic_fixed[lags]);
        }
        const auto diff1 = ocsb_test(seasonally_differenced(y, ref.period), ref.period);
        ASSERT_OK(diff1);
        EXPECT_EQ(diff1->lag_order, ref.lag_order_diff1);
        expect_relative(diff1->statistic, ref.statistic_diff1);
    }
}

// ocsb.test(x)$critical from forecast 8.20 (R 4.2.2) for series of these
// periods: the value depends on the period alone.
TEST(unit_root_test, ocsb_critical_values_match_forecast_across_periods) {
    const std::pair<std::size_t, double> cases[] = {
        {2, -1.9519830458446257},   {3, -1.9175761775349098},  {5, -1.8735072817994582},
        {7, -1.8452364865328739},   {24, -1.7564450738213551}, {52, -1.7167435323468483},
        {100, -1.6928927432004863}, {365, -1.6662387330373081},
    };
    for (const auto& [period, critical] : cases) {
        SCOPED_TRACE(period);
        expect_relative(detail::ocsb_critical_value(period), critical);
    }
}

// The OCSB test needs period + 2·max_lag + 4 values; a seasonal pattern plus
// a straight line has Δ₁Δ_m y = 0, which leaves nothing to regress.
TEST(unit_root_test, ocsb_errors_say_what_is_needed) {
    std::vector<double> periodic;
    for (std::size_t t = 0; t < 40; ++t)
        periodic.push_back(std::array{1.0, 5.0, 2.0, 8.0}[t % 4] + 0.5 * static_cast<double>(t));
    const std::vector<double> short_series(periodic.begin(), periodic.begin() + 13);
    std::vector<double> with_nan(periodic);
    with_nan[7] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_SARIMAX_ERROR(ocsb_test(short_series, 4), Data,
                         "data error: the OCSB test with up to 3 lags needs at least 14 values for "
                         "period 4, the series has 13");
    EXPECT_SARIMAX_ERROR(detail::ocsb_statistic(std::span(periodic).first(7), 4, 0), Data,
                         "data error: the OCSB test with up to 0 lags needs at least 8 values for "
                         "period 4, the series has 7");
    EXPECT_SARIMAX_ERROR(ocsb_test(periodic, 1), InvalidInput,
                         "invalid input: the OCSB test needs a period of at least 2, got 1");
    EXPECT_SARIMAX_ERROR(ocsb_test(with_nan, 4), Data,
                         "data error: the series holds a non-finite value at index 7");
    EXPECT_SARIMAX_ERROR(ocsb_test(periodic, 4), Data,
                         "data error: the OCSB AR regression is singular");
    EXPECT_SARIMAX_ERROR(ocsb_test(periodic, 4, 0), Data,
                         "data error: the OCSB regression fits exactly");
}

// The Dickey–Fuller table by sample size (rows for n ≤ 25, 26..50, …, > 500;
// the same rows urca reports at n = 25/26, 50/51, 100/101, 250/251, 500/501)
// and linear interpolation between its points, by hand.
TEST(unit_root_test, adf_p_value_interpolates_the_table_for_the_sample_size) {
    const struct {
        std::size_t n;
        double statistic, expected;
    } cases[] = {
        {25, -3.75, 0.01},  {25, -3.00, 0.05},   {25, -2.815, 0.075}, {26, -3.00, 0.01 + 0.04 * 58.0 / 65.0},
        {100, -3.2, 0.03},  {101, -2.88, 0.05},  {500, -2.87, 0.05},  {501, -2.86, 0.05},
        {501, -9.0, 0.01},  {501, 1.0, 0.10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.statistic));
        EXPECT_NEAR(detail::adf_p_value(c.statistic, c.n), c.expected, 1e-12);
    }
}

// Short series under ADF, as forecast 8.20's ndiffs handles them (R 4.2.2,
// the tests counted by tracing urca::ur.df): a series of 5 values cannot be
// tested, and the order falls back to one less than the differences taken.
// The 7 values below (set.seed(7); cumsum(rnorm(7)) + 0.3 * (1:7)) are tested
// at 7, 6 and 5 values, and ndiffs returns 1.
TEST(unit_root_test, adf_on_short_series_falls_back_like_ndiffs) {
    EXPECT_SARIMAX_ERROR(detail::adf_statistic(std::vector<double>{1, 2, 4, 3, 5}), Data,
                         "data error: the ADF test needs at least 6 values, the series has 5");
    const std::vector<double> five{1.0, 2.0, 4.0, 3.0, 5.0};
    const auto untested = choose_differences(five, UnitRootTest::adf, 0.05, 2);
    ASSERT_OK(untested);
    EXPECT_EQ(untested->order, 0u);
    EXPECT_TRUE(untested->steps.empty());
    const std::vector<double> seven{2.5872471613405237, 1.6904754791181742, 1.2961829686827153,
                                    1.1838900175459126, 0.51321667642642954, -0.13406326880167807,
                                    0.91407607148887315};
    const auto choice = choose_differences(seven, UnitRootTest::adf, 0.05, 2);
    ASSERT_OK(choice);
    EXPECT_EQ(choice->order, 1u);
    EXPECT_EQ(choice->steps.size(), 2u);
}

// y = (1, 2, 4, 3, 5): ȳ = 3, e = (−2, −1, 1, 0, 2), partial sums
// S = (−2, −3, −2, −2, 0), Σ S² = 21, so Σ S² / n² = 21/25.
// γ_0 = Σ e² / 5 = 10/5 = 2; γ_1 = (2 − 1 + 0 + 0)/5 = 1/5.
//   lags = 0: s² = 2,                    η = (21/25) / 2   = 21/50.
//   lags = 1: s² = 2 + 2·(1/2)·(1/5) = 11/5, η = (21/25)/(11/5) = 21/55.
// Trend: t̃ = (−2, −1, 0, 1, 2), β = Σ t̃ ỹ / Σ t̃² = 9/10,
// e = (−0.2, −0.1, 1, −0.9, 0.2), S = (−0.2, −0.3, 0.7, −0.2, 0),
// Σ S² = 0.66, γ_0 = 1.9/5 = 0.38: lags = 0 gives η = 0.66/(25·0.38) = 33/475.
TEST(unit_root_test, kpss_statistic_of_a_five_value_series_by_hand) {
    const std::vector<double> y{1.0, 2.0, 4.0, 3.0, 5.0};
    const struct {
        bool trend;
        std::size_t lags;
        double expected;
    } cases[] = {{false, 0, 21.0 / 50.0}, {false, 1, 21.0 / 55.0}, {true, 0, 33.0 / 475.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.trend ? "trend" : "level") + " lags " + std::to_string(c.lags));
        const auto stat = kpss_statistic(y, c.trend, c.lags);
        ASSERT_OK(stat);
        EXPECT_NEAR(*stat, c.expected, 1e-14);
    }
}

TEST(unit_root_test, kpss_statistic_is_scale_free_and_zero_without_residuals) {
    const std::vector<double> y{1.0, 2.0, 4.0, 3.0, 5.0};
    std::vector<double> huge(y), tiny(y);
    for (double& v : huge) v *= 1e300;
    for (double& v : tiny) v *= 1e-300;
    EXPECT_NEAR(*kpss_statistic(huge, false, 1), 21.0 / 55.0, 1e-14);
    EXPECT_NEAR(*kpss_statistic(tiny, true, 0), 33.0 / 475.0, 1e-14);
    // No residuals: a constant (level), a straight line (trend).
    const std::vector<double> constant(7, 0.1), zeros(7, 0.0);
    const std::vector<double> line{0.3, 0.5, 0.7, 0.9, 1.1, 1.3};
    EXPECT_EQ(*kpss_statistic(constant, false, 2), 0.0);
    EXPECT_EQ(*kpss_statistic(zeros, true, 2), 0.0);
    EXPECT_EQ(*kpss_statistic(line, true, 1), 0.0);
}

// Linear interpolation between the table's (statistic, level) points, worked
// out by hand, and the clamping at its ends.
TEST(unit_root_test, kpss_p_value_interpolates_the_table) {
    const struct {
        bool trend;
        double statistic, expected;
    } cases[] = {
        {false, 0.0, 0.10},     {false, 0.347, 0.10},  {false, 0.405, 0.075},
        {false, 0.463, 0.05},   {false, 0.6565, 0.0175}, {false, 0.739, 0.01},
        {false, 9.0, 0.01},     {true, 0.1, 0.10},     {true, 0.161, 0.0375},
        {true, 0.216, 0.01},    {true, 0.3, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.statistic));
        EXPECT_NEAR(detail::kpss_p_value(c.statistic, c.trend), c.expected, 1e-15);
    }
}

// Orders and numbers of tests of forecast 8.20's ndiffs on small exact series
// (R 4.2.2; the tests counted by tracing urca::ur.kpss): a constant is never
// tested; a straight line is tested once and its difference is constant; a
// quadratic twice; max.d = 0 still tests once; alpha is clamped to
// [0.01, 0.1] (LakeHuron: d = 1 at 0.05, 0 at alpha = 0.001; lh: d = 0 at
// 0.05, 1 at alpha = 0.2).
TEST(unit_root_test, choose_differences_stops_on_constants_and_clamps_alpha) {
    const auto series = read_series();
    std::vector<double> line(20), square(20), cube(30);
    for (std::size_t t = 0; t < 20; ++t) line[t] = static_cast<double>(t + 1);
    for (std::size_t t = 0; t < 20; ++t) square[t] = line[t] * line[t];
    for (std::size_t t = 0; t < 30; ++t) cube[t] = std::pow(static_cast<double>(t + 1), 3);
    const struct {
        std::string name;
        std::vector<double> y;
        double alpha;
        std::size_t max_d, order, tests;
    } cases[] = {
        {"constant", std::vector<double>(20, 3.0), 0.05, 2, 0, 0},
        {"one value", {4.2}, 0.05, 2, 0, 0},
        {"line", line, 0.05, 2, 1, 1},
        {"square", square, 0.05, 2, 2, 2},
        {"cube", cube, 0.05, 5, 3, 3},
        {"austres max_d 0", series.at("austres"), 0.05, 0, 0, 1},
        {"austres max_d 5", series.at("austres"), 0.05, 5, 2, 3},
        {"LakeHuron alpha 0.001", series.at("LakeHuron"), 0.001, 2, 0, 1},
        {"lh alpha 0.2", series.at("lh"), 0.2, 2, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = choose_differences(c.y, UnitRootTest::kpss, c.alpha, c.max_d);
        ASSERT_OK(choice);
        EXPECT_EQ(choice->order, c.order);
        EXPECT_EQ(choice->steps.size(), c.tests);
    }
}

// Probes of ndiffs' constancy check in R (whether urca::ur.kpss is called):
// all.equal(x, rep(x[1], n)) over the values that differ from x[1].
TEST(unit_root_test, near_constancy_follows_all_equal) {
    auto series = [](double first, double rest) {
        std::vector<double> x(20, rest);
        x[0] = first;
        return x;
    };
    const struct {
        std::string name;
        std::vector<double> x;
        bool constant;
    } cases[] = {
        // mean |x_i| = 2e-8 exceeds the tolerance: relative difference 0.5.
        {"relative", series(1e-8, 2e-8), false},
        // mean |x_i| = 1e-8 is below it: absolute difference 1e-8.
        {"absolute", series(2e-8, 1e-8), true},
        {"just inside", series(1.0, 1.0 + 1.4e-8 * 20.0 / 19.0), true},
        {"just outside", series(1.0, 1.0 + 1.6e-8 * 20.0 / 19.0), false},
        {"empty", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::is_nearly_constant(c.x), c.constant);
    }
}

TEST(unit_root_test, errors_are_values_with_clear_messages) {
    const std::vector<double> y{1.0, 2.0, 4.0, 3.0, 5.0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> with_nan{1.0, 2.0, nan, 3.0};
    const std::vector<double> with_inf{1.0, std::numeric_limits<double>::infinity()};
    EXPECT_SARIMAX_ERROR(kpss_statistic(std::vector<double>{1.0}, false, 0), Data,
                         "data error: the KPSS level test needs at least 2 values, the series has 1");
    EXPECT_SARIMAX_ERROR(kpss_statistic(std::vector<double>{1.0, 2.0}, true, 0), Data,
                         "data error: the KPSS trend test needs at least 3 values, the series has 2");
    EXPECT_SARIMAX_ERROR(kpss_statistic(with_nan, false, 1), Data,
                         "data error: the series holds a non-finite value at index 2");
    EXPECT_SARIMAX_ERROR(kpss_statistic(y, false, 5), InvalidInput,
                         "invalid input: the KPSS lag truncation must be below the series length "
                         "5, got 5");
    EXPECT_SARIMAX_ERROR(choose_differences(y, UnitRootTest::kpss, 0.0, 2), InvalidInput,
                         "invalid input: alpha must lie in (0, 1), got 0");
    EXPECT_SARIMAX_ERROR(choose_differences(y, UnitRootTest::kpss, 1.0, 2), InvalidInput,
                         "invalid input: alpha must lie in (0, 1), got 1");
    EXPECT_SARIMAX_ERROR(choose_differences(y, UnitRootTest::kpss, nan, 2), InvalidInput,
                         "invalid input: alpha must lie in (0, 1), got NaN");
    EXPECT_SARIMAX_ERROR(choose_differences(std::vector<double>{}, UnitRootTest::kpss, 0.05, 2),
                         Data,
                         "data error: choosing the differences needs at least 1 value, the series "
                         "has 0");
    EXPECT_SARIMAX_ERROR(choose_differences(with_inf, UnitRootTest::kpss, 0.05, 2), Data,
                         "data error: the series holds a non-finite value at index 1");
}

}  // namespace
}  // namespace tembrel
