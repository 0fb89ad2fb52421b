/*
 * Filters several equally long series through one shared state-space system in a single pass.
 * `kalman_filter_batched` checks the columns and builds the setup and the covariance recursion
 * from column 0 alone. It then hands `BatchedPass` to `run_filter` as the per-step callbacks.
 * `BatchedPass` keeps one predicted mean per column, writes each column's innovation in
 * `before_step`, and moves every column with the regime hook for that step. The pass accumulates
 * its results in `out`, and that is what is returned.
 */
#include "kalman_batched.hpp"

#include <limits>
#include <string>

#include "filter_core.hpp"

namespace tembrel {

namespace {

// Every column through the one covariance recursion: column c of `means` is
// the predicted mean a^c of series c, and each step moves every column by the
// step's common gain.
struct BatchedPass {
    // Every column starts from the same `a0`, so `means` is `a0` repeated once per series;
    // `means_next` is scratch space of the same shape.
    BatchedPass(const FilterSetup& setup_in, std::span<const std::span<const double>> columns_in,
                const KalmanInit& init)
        : setup(setup_in),
          columns(columns_in),
          means(init.a0.replicate(1, static_cast<Eigen::Index>(columns_in.size()))),
          means_next(means.rows(), means.cols()),
          scaled(columns_in.size()) {
        // Innovations are sized to columns × n up front because the hooks write them by index t.
        out.innovations.assign(columns.size(), std::vector<double>(setup.n));
        out.innovation_vars.resize(setup.n);
        // `n_eff` comes from a setup built on column 0 only, so it is the same for every column.
        out.n_eff = setup.n_counted;
    }

    void before_step(std::size_t t, const CovarianceRecursion&) {
        // v^c_t = y^c_t − Z·a^c − d_t, for every column before any update.
        const double d_t = setup.obs_intercept(t);
        for (std::size_t c = 0; c < columns.size(); ++c)
            out.innovations[c][t] = columns[c][t] -
                                    setup.sparse_z.dot(means.col(static_cast<Eigen::Index>(c)).data()) -
                                    d_t;
    }

    // Frozen gain g* = T·PZ*: a^c ← T·a^c + c_t + g*·v^c/F*.
    std::size_t steady_step(std::size_t t, const CovarianceRecursion& cov) {
        const double f_star = cov.f_star();
        // The reciprocal is computed once per step and reused for every column.
        const double inv_f_star = 1.0 / f_star;
        out.innovation_vars[t] = f_star;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const auto ci = static_cast<Eigen::Index>(c);
            const double s = out.innovations[c][t] * inv_f_star;
            // `predict` reads `means` and writes `means_next`, so no column's update can feed into
            // another column within the step.
            setup.predict(means.col(ci).data(), setup.state_intercept(t), means_next.col(ci).data());
            double* next = means_next.col(ci).data();
            const double* g = cov.gain_star().data();
            for (std::size_t i = 0; i < setup.k; ++i) next[i] += g[i] * s;
        }
        // Swapping avoids a copy; the stale values left in `means_next` are overwritten at the
        // next step.
        means.swap(means_next);
        return t + 1;
    }

    // No observation of the series: every column is missing there.
    void missing_step(std::size_t t, const CovarianceRecursion& cov) {
        out.innovation_vars[t] = cov.f();
        // Missingness is judged from column 0, so every column gets a NaN innovation at this step.
        for (auto& v : out.innovations) v[t] = std::numeric_limits<double>::quiet_NaN();
        degenerate_means(t);
    }

    // A step without information: predict only.
    void degenerate_step(std::size_t t, const CovarianceRecursion& cov) {
        out.innovation_vars[t] = cov.f();
        degenerate_means(t);
    }

    void degenerate_means(std::size_t t) {
        for (Eigen::Index c = 0; c < means.cols(); ++c)
            setup.predict(means.col(c).data(), setup.state_intercept(t), means_next.col(c).data());
        means.swap(means_next);
    }

    // Update and prediction in one step with the gain g = T·PZ:
    //     a^c ← T·a^c + c_t + g·v^c/F.
    void regular_step(std::size_t t, const CovarianceRecursion& cov) {
        const double f = cov.f();
        out.innovation_vars[t] = f;
        // Each column's v/F is computed before the mean loop, so the shared gain is scaled once
        // per column.
        for (std::size_t c = 0; c < columns.size(); ++c) scaled[c] = out.innovations[c][t] / f;
        for (Eigen::Index c = 0; c < means.cols(); ++c) {
            setup.predict(means.col(c).data(), setup.state_intercept(t), means_next.col(c).data());
            means_next.col(c) += cov.gain() * scaled[static_cast<std::size_t>(c)];
        }
        means.swap(means_next);
    }

    void factored_start(const CovarianceRecursion&) {}
    void factored_step(const CovarianceRecursion&, double) {}

    const FilterSetup& setup;
    std::span<const std::span<const double>> columns;
    MatrixXd means, means_next;
    std::vector<double> scaled;
    BatchedKalmanOutput out;
};

}  // namespace

Result<BatchedKalmanOutput> kalman_filter_batched(std::span<const std::span<const double>> columns,
                                                  const StateSpace& system,
                                                  const KalmanInit& init) {
    if (columns.empty())
        return fail(SarimaxError::data(
            "kalman_filter_batched: observations must contain at least one series"));
    // Every column must match column 0's length; lengths 100 and 99 give "series 1 has length 99
    // but series 0 has length 100".
    const std::size_t n = columns[0].size();
    for (std::size_t j = 1; j < columns.size(); ++j)
        if (columns[j].size() != n)
            return fail(SarimaxError::data("kalman_filter_batched: series " + std::to_string(j) +
                                           " has length " + std::to_string(columns[j].size()) +
                                           " but series 0 has length " + std::to_string(n)));
    // Only column 0 is checked against the burn-in; the regressor columns are not screened.
    if (auto error = detail::check_observations(columns[0], init.burn)) return fail(std::move(*error));

    const FilterSetup setup(system, init, columns[0]);
    CovarianceRecursion cov(setup, init, false);
    BatchedPass pass(setup, columns, init);
    pass.out.outcome = run_filter(setup, cov, pass);
    // `out` is moved out because the pass is discarded on return.
    return std::move(pass.out);
}

}  // namespace tembrel
