#include "kalman_batched.hpp"

#include <cmath>
#include <string>

namespace tembrel {

Result<BatchedKalmanOutput> kalman_filter_batched(std::span<const std::span<const double>> columns,
                                                  const StateSpace& system,
                                                  const KalmanInit& init) {
    if (columns.empty())
        return fail(SarimaxError::data(
            "kalman_filter_batched: observations must contain at least one series"));
    const std::size_t n = columns[0].size();
    for (std::size_t j = 1; j < columns.size(); ++j)
        if (columns[j].size() != n)
            return fail(SarimaxError::data("kalman_filter_batched: series " + std::to_string(j) +
                                           " has length " + std::to_string(columns[j].size()) +
                                           " but series 0 has length " + std::to_string(n)));
    if (init.burn >= n)
        return fail(SarimaxError::data("Not enough observations: n=" + std::to_string(n) +
                                       " <= burn=" + std::to_string(init.burn)));

    const std::size_t k = system.k_states;
    const auto ki = static_cast<Eigen::Index>(k);
    const auto m = static_cast<Eigen::Index>(columns.size());
    TEMBREL_ENSURE(k >= 1);
    TEMBREL_ENSURE(system.transition.rows() == ki && system.transition.cols() == ki);
    TEMBREL_ENSURE(system.design.size() == ki && system.selection.rows() == ki);
    TEMBREL_ENSURE(init.a0.size() == ki && init.P0.rows() == ki && init.P0.cols() == ki);

    const MatrixXd& T = system.transition;
    const VectorXd& Z = system.design;

    // Every buffer of the pass is sized here; the loop only reuses them.
    // Column c of `means` is the predicted mean a^c of series c.
    MatrixXd means = init.a0.replicate(1, m), means_next(ki, m);
    MatrixXd P = init.P0, P_next(ki, ki), work(ki, ki);
    const MatrixXd rqr = system.selection * system.state_cov * system.selection.transpose();
    const SparseZ sparse_z = SparseZ::from_dense(Z);
    const SparseT sparse_t = SparseT::from_dense(T);
    const KalmanStrategy strategy = KalmanStrategy::choose(sparse_t);
    MatrixXd transition_t;
    if (strategy.kind == KalmanStrategy::Kind::Dense) transition_t = T.transpose();
    VectorXd pz(ki), pz_new(ki), gain(ki), gain_star(ki);
    std::vector<double> scaled(columns.size());
    SteadyStateTest steady(k);

    BatchedKalmanOutput out;
    out.innovations.assign(columns.size(), std::vector<double>(n));
    out.innovation_vars.resize(n);
    out.n_eff = n - init.burn;

    const bool use_c = static_cast<std::size_t>(system.state_intercept.size()) == n * k;
    const double* c_base = use_c ? system.state_intercept.data() : nullptr;
    const auto n_d = static_cast<std::size_t>(system.obs_intercept.size());
    const double* obs_intercept = system.obs_intercept.data();
    const std::size_t burn = init.burn;

    bool converged = false;
    double f_star = 0.0, inv_f_star = 0.0;

    for (std::size_t t = 0; t < n; ++t) {
        const double d_t = t < n_d ? obs_intercept[t] : 0.0;
        const double* c_t = use_c ? c_base + t * k : nullptr;
        // v^c_t = y^c_t − Z·a^c − d_t, for every column before any update.
        for (Eigen::Index c = 0; c < m; ++c) {
            const auto cu = static_cast<std::size_t>(c);
            out.innovations[cu][t] =
                columns[cu][t] - sparse_z.dot(means.col(c).data()) - d_t;
        }

        if (converged) {
            // Frozen gain K* = T·PZ*: a ← T·a + c + K*·v/F*, P stays.
            out.innovation_vars[t] = f_star;
            for (Eigen::Index c = 0; c < m; ++c) {
                const double s = out.innovations[static_cast<std::size_t>(c)][t] * inv_f_star;
                strategy.predict_state(T, sparse_t, means.col(c).data(), c_t,
                                       means_next.col(c).data());
                double* next = means_next.col(c).data();
                const double* g = gain_star.data();
                for (std::size_t i = 0; i < k; ++i) next[i] += g[i] * s;
            }
            means.swap(means_next);
            continue;
        }

        const double f = strategy.compute_pz_and_f(P, Z, sparse_z, pz);
        out.innovation_vars[t] = f;

        if (!(f > 0.0)) {
            // A step without information (F ≤ 0 or NaN): predict only, and no
            // convergence test, as in the single-series pass.
            for (Eigen::Index c = 0; c < m; ++c)
                strategy.predict_state(T, sparse_t, means.col(c).data(), c_t,
                                       means_next.col(c).data());
            means.swap(means_next);
            strategy.predict_cov(T, transition_t, sparse_t, P, rqr, work, P_next);
            P.swap(P_next);
            continue;
        }

        // Update and prediction in one step with the gain g = T·PZ:
        //     a^c ← T·a^c + c_t + g·v^c/F,   P ← T·P·Tᵀ + RQR − g·gᵀ/F.
        for (std::size_t c = 0; c < columns.size(); ++c) scaled[c] = out.innovations[c][t] / f;
        strategy.predict_state(T, sparse_t, pz.data(), nullptr, gain.data());
        for (Eigen::Index c = 0; c < m; ++c) {
            strategy.predict_state(T, sparse_t, means.col(c).data(), c_t,
                                   means_next.col(c).data());
            means_next.col(c) += gain * scaled[static_cast<std::size_t>(c)];
        }
        means.swap(means_next);
        strategy.predict_updated_cov(T, transition_t, sparse_t, P, rqr, gain, f, work, P_next);
        P.swap(P_next);

        if (t >= burn + STEADY_FIRST_TEST) {
            sparse_z.product(P, pz_new);
            if (steady.settled(pz_new)) {
                const double f_candidate = sparse_z.dot(pz_new.data());
                if (std::isfinite(f_candidate) && f_candidate > 0.0) {
                    converged = true;
                    f_star = f_candidate;
                    inv_f_star = 1.0 / f_candidate;
                    strategy.predict_state(T, sparse_t, pz_new.data(), nullptr,
                                           gain_star.data());
                }
            }
        }
    }
    return out;
}

}  // namespace tembrel
