#include "optimizer/mod.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "pipeline.hpp"
#include "test_util.hpp"

using namespace tembrel;
using tembrel::testing::make_config;

namespace {

std::vector<double> ar1(std::size_t n, double phi, double level, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> y(n);
    double prev = 0.0;
    for (auto& v : y) {
        prev = phi * prev + normal(rng);
        v = level + prev;
    }
    return y;
}

const std::string DATA_DIR = TEMBREL_TEST_DATA_DIR;

/// The data lines of a file of tests/data (comments and the header skipped).
std::vector<std::string> data_lines(const std::string& file) {
    std::ifstream in(DATA_DIR + "/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::vector<std::string> out;
    std::string line;
    bool header_seen = false;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#') continue;
        if (header_seen) out.push_back(line);
        header_seen = true;
    }
    return out;
}

/// The series of r_series.csv (rows series,index,value in time order).
std::vector<double> r_series(const std::string& name) {
    std::vector<double> out;
    for (const auto& line : data_lines("r_series.csv"))
        if (line.starts_with(name + ",")) out.push_back(std::stod(line.substr(line.rfind(',') + 1)));
    return out;
}

/// The best known log-likelihood of a case of fit_reference.csv, whose
/// rows start "id",series,order,seasonal,trend,simple_differencing,loglike.
double best_known_loglike(const std::string& id) {
    for (const auto& line : data_lines("fit_reference.csv")) {
        if (!line.starts_with("\"" + id + "\",")) continue;
        std::stringstream rest(line.substr(id.size() + 3));
        std::string field;
        for (int i = 0; i < 6; ++i) std::getline(rest, field, ',');
        return std::stod(field);
    }
    ADD_FAILURE() << "no case " << id;
    return 0.0;
}

}  // namespace

TEST(fit_test, argument_checks_come_before_the_series) {
    const SarimaxConfig config = make_config(1, 0, 0);
    const std::vector<double> empty;
    EXPECT_SARIMAX_ERROR(fit(empty, config, nullptr, "LBFGSB", std::nullopt, nullptr), Optimization,
                         "optimization failed: unknown method: 'LBFGSB'. Valid methods: lbfgsb, "
                         "lbfgsb-multi, lbfgsb-adaptive, lbfgsb-hybrid, lbfgsb-strict, "
                         "lbfgsb_single, lbfgs, bfgs, trust-region, profile-trust-region, "
                         "nelder-mead, nm");
    const std::vector<double> start = {0.1, 1.0, 2.0};
    EXPECT_SARIMAX_ERROR(fit(empty, config, &start, std::nullopt, std::nullopt, nullptr),
                         InvalidInput,
                         "invalid input: start_params length mismatch: expected 2, got 3");
}

TEST(fit_test, css_prefit_edges) {
    SarimaxConfig config = make_config(1, 0, 0);
    config.trend_kind = Trend::c;
    const std::vector<double> y = ar1(200, 0.5, 0.0, 1);
    EXPECT_FALSE(run_css_optimization(y, config, std::vector<double>{0.0, 0.5, -1.0}, 300, nullptr));
    SarimaxConfig white = make_config(0, 0, 0);
    white.concentrate_scale = true;
    EXPECT_FALSE(run_css_optimization(y, white, std::vector<double>{}, 300, nullptr));
    // The CSS value sees neither the trend nor the variance, and its box
    // [−10, 10] would clip both: the estimate keeps the start's mean
    // c/(1 − φ) = 25/0.9 and its variance instead.
    const auto c = run_css_optimization(y, config, std::vector<double>{25.0, 0.1, std::exp(11.0)},
                                        300, nullptr);
    ASSERT_TRUE(c);
    EXPECT_NEAR((*c)[0] / (1.0 - (*c)[1]), 25.0 / 0.9, 1e-9);
    EXPECT_EQ((*c)[2], std::exp(11.0));
    EXPECT_NEAR((*c)[1], 0.5, 0.15);
}

TEST(fit_test, candidates_are_compared_on_the_series_the_model_filters) {
    // Under simple differencing the prepared series is already differenced:
    // its likelihood must be that of the model on the original series.
    SarimaxConfig config = make_config(1, 1, 0);
    config.simple_differencing = true;
    const std::vector<double> y = ar1(150, 0.4, 0.0, 2);
    std::vector<double> level(y.size());
    double acc = 0.0;
    for (std::size_t t = 0; t < y.size(); ++t) level[t] = acc += y[t];
    const std::vector<double> params = {0.4, 1.0};
    const auto prepared = *prepare_endog(level, config, nullptr);
    const auto expected = *kalman_eval(level, config, *SarimaxParams::from_flat(params, config),
                                       nullptr);
    EXPECT_DOUBLE_EQ(eval_kf_loglike_constrained(prepared.y, config, params, nullptr),
                     expected.loglike);
    EXPECT_EQ(eval_kf_loglike_constrained(prepared.y, config, std::vector<double>{0.4}, nullptr),
              -INFINITY);
}

TEST(fit_test, zero_budget_and_fits) {
    const SarimaxConfig config = make_config(1, 0, 0);
    const std::vector<double> y = ar1(300, 0.6, 0.0, 3);
    const std::vector<double> start = {0.2, 1.5};
    auto zero = fit(y, config, &start, std::nullopt, 0, nullptr);
    ASSERT_OK(zero);
    EXPECT_EQ(zero->params, start);
    EXPECT_EQ(zero->n_iter, 0u);
    EXPECT_FALSE(zero->converged);
    EXPECT_EQ(zero->method, "lbfgsb");

    auto r = fit(y, config, nullptr, std::nullopt, std::nullopt, nullptr);
    ASSERT_OK(r);
    // AR(1): the exact MLE is close to the lag-one autocorrelation.
    double num = 0.0, den = 0.0;
    for (std::size_t t = 1; t < y.size(); ++t) num += y[t] * y[t - 1];
    for (double v : y) den += v * v;
    EXPECT_NEAR(r->params[0], num / den, 0.02);
    EXPECT_EQ(r->n_params, 2u);
    EXPECT_DOUBLE_EQ(r->aic, -2 * r->loglike + 4);
    EXPECT_DOUBLE_EQ(r->bic, -2 * r->loglike + 2 * std::log(300.0));
}

// Real series whose likelihood has a better maximum where an AR and an MA root
// sit close together near frequency 0 or π, or at a cycle reached from there,
// or where a complex AR pair and an MA pair on the unit circle share a slow
// cycle (uspop, WWWusage) or the annual one (co2), which neither R's arima nor
// statsmodels reaches: the data-driven and white-noise starts end at a lower
// maximum, the starts with a nearly cancelling root pair reach the best value
// known to R's arima, statsmodels and a wide search
// (tests/data/fit_reference.csv, written by bench/bench_fit_reference.py), and
// the label names that start.
TEST(fit_test, cancelling_pair_starts_reach_the_better_maximum) {
    struct Case {
        const char* id;
        const char* series;
        std::size_t p, d, q;
        Trend trend;
    };
    const Case cases[] = {
        {"freeny.y-(1,1,1)-c", "freeny.y", 1, 1, 1, Trend::c},
        {"Seatbelts.drivers-(2,1,2)-n", "Seatbelts.drivers", 2, 1, 2, Trend::n},
        {"USAccDeaths-(2,0,1)-c", "USAccDeaths", 2, 0, 1, Trend::c},
        {"uspop-(2,1,2)-n", "uspop", 2, 1, 2, Trend::n},
        {"WWWusage-(2,1,2)-c", "WWWusage", 2, 1, 2, Trend::c},
        {"co2-(2,1,2)-c", "co2", 2, 1, 2, Trend::c},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        SarimaxConfig config = make_config(c.p, c.d, c.q);
        config.trend_kind = c.trend;
        const std::vector<double> y = r_series(c.series);
        ASSERT_FALSE(y.empty());
        auto r = fit(y, config, nullptr, std::nullopt, std::nullopt, nullptr);
        ASSERT_OK(r);
        EXPECT_GE(r->loglike, best_known_loglike(c.id) - 1e-3);
        EXPECT_EQ(r->method, "lbfgsb (cancelling-pair start)");
    }
}

// A real series whose first two runs stall short of a first-order maximum,
// the data-driven one on a ridge where an AR and an MA root nearly cancel:
// that run, searched again from more starts, reaches the best value known to
// R's arima, statsmodels and a wide search (tests/data/fit_reference.csv),
// and the label names the escalation.
TEST(fit_test, a_fit_in_doubt_escalates_its_run_on_a_cancellation_ridge) {
    SarimaxConfig config = make_config(2, 0, 1);
    config.trend_kind = Trend::c;
    const std::vector<double> y = r_series("DAX");
    ASSERT_FALSE(y.empty());
    auto r = fit(y, config, nullptr, std::nullopt, std::nullopt, nullptr);
    ASSERT_OK(r);
    EXPECT_GE(r->loglike, best_known_loglike("DAX-(2,0,1)-c") - 1e-3);
    EXPECT_EQ(r->method, "lbfgsb-multi+nm (cancellation escalation)");
}
