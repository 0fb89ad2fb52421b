// The stationary initial state: Lyapunov doubling, the jitter ladder, the
// diffuse fallbacks and the stationary mean under a trend.

#include "initialization.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "kalman.hpp"
#include "test_util.hpp"

using namespace tembrel;
using namespace tembrel::testing;

namespace {

// Builds the state space for the flat parameters over a series of n observations and returns the
// default initial state chosen for it; every worked case below goes through this one path.
KalmanInit init_for(const SarimaxConfig& config, const std::vector<double>& flat,
                    std::size_t n = 5) {
    return KalmanInit::from_config_default(build(config, flat, n), config);
}

}  // namespace

TEST(initialization_test, doubling_solves_the_lyapunov_equation) {
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> u(-1, 1);
    MatrixXd a = MatrixXd::NullaryExpr(6, 6, [&] { return u(rng); });
    // Rescales so the largest eigenvalue modulus is exactly 0.9, keeping the transition stable so
    // the doubling converges in a moderate number of steps.
    a *= 0.9 / a.eigenvalues().cwiseAbs().maxCoeff();
    const MatrixXd b = MatrixXd::NullaryExpr(6, 6, [&] { return u(rng); });
    // q = b·bᵀ is symmetric positive semidefinite, as a state covariance right-hand side must be.
    const MatrixXd q = b * b.transpose();
    auto p = solve_lyapunov_general(a, q);
    ASSERT_TRUE(p.has_value());
    EXPECT_LT((*p - a * *p * a.transpose() - q).norm(), 1e-12 * q.norm());
    // Symmetry is checked bit for bit, not within a tolerance.
    EXPECT_EQ(*p, p->transpose());

    // Companion blocks take the sparse products while their powers stay
    // sparse: a pure shift (moving average) and one with seasonal AR terms.
    for (const double phi : {0.0, 0.5}) {
        SCOPED_TRACE(phi);
        const StateSpace ss =
            build(make_config(1, 0, 1, 1, 0, 1, 12), {phi, 0.4, 0.5 * phi, -0.6, 1.0}, 3);
        const MatrixXd& t = ss.transition;
        // The right-hand side uses only the selection matrix, i.e. R·Rᵀ with unit state noise.
        const MatrixXd rqr = ss.selection * ss.selection.transpose();
        auto sol = solve_lyapunov_general(t, rqr);
        ASSERT_TRUE(sol.has_value());
        EXPECT_LT((*sol - t * *sol * t.transpose() - rqr).norm(), 1e-12 * sol->norm());
        // Several right-hand sides at once (one converging much later than the
        // other) give the single solutions bit for bit.
        const MatrixXd e0 = MatrixXd::Identity(t.rows(), t.rows()) * 1e-3;
        // The third right-hand side is seven times the second, so the solutions differ only in
        // scale.
        auto many = solve_lyapunov_general_many(t, {rqr, e0, e0 * 7.0});
        ASSERT_EQ(many.size(), 3u);
        ASSERT_TRUE(many[0] && many[1] && many[2]);
        EXPECT_EQ(*many[0], *sol);
        EXPECT_EQ(*many[1], *solve_lyapunov_general(t, e0));
        EXPECT_EQ(*many[2], *solve_lyapunov_general(t, e0 * 7.0));
    }
    auto dense_many = solve_lyapunov_general_many(a, {q, MatrixXd::Identity(6, 6)});
    EXPECT_EQ(*dense_many[0], *p);
    EXPECT_EQ(*dense_many[1], *solve_lyapunov_general(a, MatrixXd::Identity(6, 6)));
    // An identity transition has every eigenvalue on the unit circle, so no solution exists and
    // the entry comes back empty instead of throwing.
    EXPECT_FALSE(solve_lyapunov_general_many(MatrixXd::Identity(2, 2), {MatrixXd::Identity(2, 2)})[0]);

    EXPECT_FALSE(lyapunov_doubling(MatrixXd::Identity(2, 2), MatrixXd::Identity(2, 2)));
    // Order zero is a success with an empty result, not a failure.
    EXPECT_EQ(lyapunov_doubling(MatrixXd(0, 0), MatrixXd(0, 0))->size(), 0);
}

TEST(initialization_test, small_blocks_double_as_the_matrix_expressions_do) {
    // Blocks of order 1 to 3 run the doubling in fixed storage; its iterates
    // must be those of the matrix expressions, bit for bit, near the unit
    // circle (many doublings) as well as far from it.
    const auto by_expressions = [](const MatrixXd& a,
                                   const MatrixXd& q) -> std::optional<MatrixXd> {
        const Eigen::Index m = a.rows();
        MatrixXd a_i = a, q_i = q, aq(m, m), q_next(m, m), a_next(m, m);
        // Each step sets Q ← Q + A·Q·Aᵀ and A ← A², so after k steps Q sums 2^k terms of the
        // series; with the contribution shrinking like radius^(2^(k+1)), radius 0.3 needs about 4
        // steps to reach 1e-14 but 0.999 needs about 14.
        for (int i = 1; i <= 100; ++i) {
            aq.noalias() = a_i * q_i;
            q_next = q_i;
            q_next.noalias() += aq * a_i.transpose();
            a_next.noalias() = a_i * a_i;
            const double delta = (q_next - q_i).norm();
            // The floor of 1 makes the test absolute (1e-14) when Q is small and relative when it
            // is large.
            const double tol = 1e-14 * std::max(q_i.norm(), 1.0);
            // delta and tol are taken before the swaps, so the comparison is of the step just made
            // while the returned value is the new iterate.
            q_i.swap(q_next);
            a_i.swap(a_next);
            if (tol > delta) return q_i;
        }
        // One hundred doublings without meeting the tolerance count as divergence.
        return std::nullopt;
    };
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    for (const Eigen::Index m : {1, 2, 3})
        for (const double radius : {0.3, 0.9, 0.999}) {
            SCOPED_TRACE(::testing::Message() << "m = " << m << ", radius " << radius);
            MatrixXd a = MatrixXd::NullaryExpr(m, m, [&] { return u(rng); });
            a *= radius / a.eigenvalues().cwiseAbs().maxCoeff();
            // The factor 10 keeps q's norm above 1, so the relative branch of the tolerance is the
            // one exercised.
            const MatrixXd b = MatrixXd::NullaryExpr(m, m, [&] { return 10.0 * u(rng); });
            const MatrixXd q = b * b.transpose(), e = MatrixXd::Identity(m, m);
            const auto expected = by_expressions(a, q);
            ASSERT_TRUE(expected.has_value());
            EXPECT_EQ(*lyapunov_doubling(a, q), *expected);
            auto many = solve_lyapunov_general_many(a, {e, q});
            ASSERT_TRUE(many[0] && many[1]);
            // The many-right-hand-side solver returns the symmetrized average of the plain
            // doubling iterate, whereas lyapunov_doubling returns the iterate as computed.
            EXPECT_EQ(*many[1], MatrixXd(0.5 * (*expected + expected->transpose())));
            EXPECT_EQ(*many[0], *solve_lyapunov_general(a, e));
        }
    // The fixed-storage path must report the unit-circle failure just as the general path does.
    EXPECT_FALSE(lyapunov_doubling(MatrixXd::Identity(3, 3), MatrixXd::Identity(3, 3)));
}

TEST(initialization_test, moving_average_blocks_double_as_the_sparse_products_do) {
    // A pure moving-average block (a shift) doubles by shifted copies; its
    // iterates must be those of the sparse sandwich, bit for bit, on both
    // sides of the order where the sandwich stops transposing, and with a Q
    // that rounding has left not quite symmetric, as R·Q·Rᵀ does.
    const auto by_sparse_products = [](const MatrixXd& a, const MatrixXd& q) {
        const Eigen::Index m = a.rows();
        MatrixXd a_i = a, q_i = q, work(m, m), q_next(m, m), a_next(m, m);
        for (int i = 1; i <= 100; ++i) {
            // The sparse form is rebuilt each step because A_i changes with every squaring.
            const SparseT st = SparseT::from_dense(a_i);
            st.sandwich(q_i, &q_i, work, q_next);
            // Applying A_i to each column of A_i forms A_i² column by column.
            for (Eigen::Index c = 0; c < m; ++c) st.apply(a_i.col(c).data(), a_next.col(c).data());
            const double delta = (q_next - q_i).norm();
            const double tol = 1e-14 * std::max(q_i.norm(), 1.0);
            q_i.swap(q_next);
            a_i.swap(a_next);
            // Unlike the expression version there is no failure branch: a shift of order m is
            // nilpotent, so A_i = shift^(2^i) is zero once 2^i ≥ m (4 steps for m = 14, 6 for m =
            // 60), after which delta is exactly zero.
            if (tol > delta) break;
        }
        return q_i;
    };
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (const Eigen::Index m : {14, 60}) {
        SCOPED_TRACE(m);
        MatrixXd shift = MatrixXd::Zero(m, m);
        for (Eigen::Index i = 0; i + 1 < m; ++i) shift(i, i + 1) = 1.0;
        const VectorXd r = VectorXd::NullaryExpr(m, [&] { return u(rng); });
        // Entry (i, j) is (0.37·r_i)·r_j while (j, i) is (0.37·r_j)·r_i, so rounding can leave the
        // two unequal.
        const MatrixXd q = (r * 0.37) * r.transpose();
        const MatrixXd expected = by_sparse_products(shift, q);
        EXPECT_EQ(*lyapunov_doubling(shift, q), expected);
        auto many = solve_lyapunov_general_many(shift, {MatrixXd::Identity(m, m), q});
        ASSERT_TRUE(many[0] && many[1]);
        EXPECT_EQ(*many[1], MatrixXd(0.5 * (expected + expected.transpose())));
    }
}

TEST(initialization_test, worked_examples) {
    struct Case {
        const char* name;
        SarimaxConfig config;
        std::vector<double> flat;
        MatrixXd p0;
        std::size_t burn;
        KalmanInit::Kind kind;
    };
    SarimaxConfig not_enforced = make_config(1, 0, 0);
    not_enforced.enforce_stationarity = false;
    SarimaxConfig simple = make_config(1, 1, 0);
    simple.simple_differencing = true;
    const auto St = KalmanInit::Kind::Stationary, Df = KalmanInit::Kind::ApproximateDiffuse;
    // Expected covariances: AR(1) with φ = 0.5, σ² = 1 gives 1/(1 − 0.25) = 4/3; σ² = 1.5 gives
    // 1.5/0.75 = 2.0; MA(1) with θ = 0.4, σ² = 2 gives 2·[[1 + θ², θ], [θ, θ²]] = [[2.32, 0.8],
    // [0.8, 0.32]]. An unenforced, unit-root or negative-variance start falls back to 1e6 with one
    // burned observation, and a differencing state takes 1e6 while the stationary block stays
    // exact.
    const Case cases[] = {
        {"AR(1)", make_config(1, 0, 0), {0.5, 1.0}, rows({{4.0 / 3.0}}), 0, St},
        {"AR(1) not enforced", not_enforced, {0.5, 1.0}, rows({{1e6}}), 1, Df},
        {"AR(1) unit root", make_config(1, 0, 0), {1.0, 1.0}, rows({{1e6}}), 1, Df},
        {"ARIMA(1,1,0)", make_config(1, 1, 0), {0.5, 1.5}, rows({{1e6, 0}, {0, 2.0}}), 1, St},
        {"ARIMA(1,1,0) simply differenced", simple, {0.5, 1.5}, rows({{2.0}}), 0, St},
        {"MA(1)", make_config(0, 0, 1), {0.4, 2.0}, rows({{2.32, 0.8}, {0.8, 0.32}}), 0, St},
        {"zero variance takes one jitter", make_config(1, 0, 0), {0.5, 0.0}, rows({{1e-12}}), 0,
         St},
        {"negative variance falls back", make_config(1, 0, 0), {0.5, -1.0}, rows({{1e6}}), 1, Df},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KalmanInit init = init_for(c.config, c.flat);
        EXPECT_EQ(init.kind, c.kind);
        EXPECT_EQ(init.burn, c.burn);
        ASSERT_EQ(init.P0.rows(), c.p0.rows());
        // Relative comparison; on failure the whole P0 is printed.
        EXPECT_TRUE(init.P0.isApprox(c.p0, 1e-14)) << init.P0;
        // None of these configurations has a trend, so every start has a zero mean.
        EXPECT_TRUE(init.a0.isZero(0.0));
    }
}

TEST(initialization_test, zero_variance_jitter_is_relative_to_unit_scale) {
    // m = max(1, largest |diagonal|) = 1, so ε = 10⁻¹² exactly.
    const KalmanInit init = init_for(make_config(0, 0, 1), {0.4, 0.0});
    EXPECT_EQ(init.P0, MatrixXd::Identity(2, 2) * 1e-12);
}

TEST(initialization_test, stationary_block_starts_at_its_mean_under_a_trend) {
    const double phi1 = 0.5, phi2 = 0.2, c = 3.0;
    // μ = T_a μ + c_a for T_a = [[φ1, 1], [φ2, 0]], c_a = (c, 0): μ1 = c/(1 − φ1 − φ2), μ2 = φ2 μ1.
    const double mu1 = c / (1 - phi1 - phi2);
    struct Case {
        const char* name;
        Trend trend;
        std::vector<double> coeffs;
        std::size_t d;
        double expected_mu1;
    };
    // With φ1 = 0.5, φ2 = 0.2 and c = 3, μ1 = 3/0.3 = 10 and μ2 = 0.2·10 = 2.
    const Case cases[] = {
        {"constant", Trend::c, {c}, 0, mu1},
        {"constant plus slope uses the constant", Trend::ct, {c, 0.7}, 0, mu1},
        {"slope alone is zero at t = 0", Trend::t, {0.7}, 0, 0.0},
        {"differencing state keeps mean zero", Trend::c, {c}, 1, mu1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SarimaxConfig config = make_config(2, tc.d, 0);
        config.trend_kind = tc.trend;
        std::vector<double> flat = tc.coeffs;
        // The flat vector is trend coefficients first, then φ1, φ2, then the variance 1.0.
        flat.insert(flat.end(), {phi1, phi2, 1.0});
        const KalmanInit init = init_for(config, flat);
        ASSERT_EQ(init.a0.size(), static_cast<Eigen::Index>(2 + tc.d));
        // The stationary block sits after the d differencing states, so its mean starts at index
        // d.
        if (tc.d == 1) EXPECT_EQ(init.a0[0], 0.0);
        EXPECT_NEAR(init.a0[static_cast<Eigen::Index>(tc.d)], tc.expected_mu1, 1e-13);
        EXPECT_NEAR(init.a0[static_cast<Eigen::Index>(tc.d) + 1], phi2 * tc.expected_mu1, 1e-13);
    }
    // The fully diffuse start keeps a zero mean.
    SarimaxConfig diffuse = make_config(2, 0, 0);
    diffuse.trend_kind = Trend::c;
    diffuse.enforce_stationarity = false;
    // Without enforced stationarity the start is diffuse, and no mean is placed even though a
    // constant is present.
    EXPECT_TRUE(init_for(diffuse, {c, phi1, phi2, 1.0}).a0.isZero(0.0));
}
