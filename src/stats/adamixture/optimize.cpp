// Adam-accelerated EM fit in single precision: every iteration moves P and Q one Adam step
// toward their EM targets; every `check_every` iterations the log-likelihood decides whether
// to keep the state as the best one, to decay the learning rate, or to stop.
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/error.hpp"
#include "stats/adamixture/adam_element.hpp"
#include "stats/adamixture/admx.hpp"

namespace veskar::adamixture {

OptimizeResult adam_optimize_f32(ThreadPool& pool, const StridedView<std::uint8_t>& g, const float* p0, const float* q0,
                                 std::size_t k, const OptimizeOptions& o, const CallHooks& hooks) {
  const std::size_t m = g.rows, ns = g.cols, mk = m * k, nk = ns * k;
  std::vector<float> p(p0, p0 + mk), q(q0, q0 + nk);
  std::vector<float> pb = p, qb = q;
  std::vector<float> mp(mk, 0.0f), vp(mk, 0.0f), mq(nk, 0.0f), vq(nk, 0.0f);
  std::vector<float> p_em(mk, 0.0f), q_em(nk, 0.0f), n(ns, 0.0f), c(nk, 0.0f);
  EmWorkspace ws;
  const std::size_t tile = std::max<std::size_t>(o.tile == 0 ? ns : o.tile, 1);
  const std::uint64_t period = std::max<std::uint64_t>(o.check_every, 1);
  float lr = o.lr, b1 = 1.0f, b2 = 1.0f;
  double best = -std::numeric_limits<double>::infinity();
  bool bad = false;
  std::uint64_t it = 0;

  auto loglik = [&] {
    hooks.check_interrupt();
    return loglikelihood_f32(pool, g, StridedView<float>::dense(p.data(), m, k),
                             StridedView<float>::dense(q.data(), ns, k));
  };
  auto step = [&](std::vector<float>& x, const std::vector<float>& target, std::vector<float>& mm,
                  std::vector<float>& vv, std::size_t rows, const AdamStep<float>& s, bool q_rows) {
    adam_rows(pool, x.data(), target.data(), mm.data(), vv.data(), x.data(), mm.data(), vv.data(), rows, k, s, q_rows);
  };

  while (it < o.max_iter) {
    hooks.check_interrupt();
    std::string message;
    if (!em_kernel_f32(pool, g, p, q, p_em, q_em, n, c, tile, message, &ws)) runtime_error(message);
    b1 *= o.beta1;
    b2 *= o.beta2;
    ++it;
    const AdamStep<float> s(AdamParams<float>{lr, o.beta1, o.beta2, o.epsilon, it}, b1, b2);
    step(p, p_em, mp, vp, m, s, false);
    step(q, q_em, mq, vq, ns, s, true);
    if (it % period != 0) continue;
    const double ll = loglik();
    if (std::fabs(ll - best) < 0.1) break;
    if (ll > best) {
      pb = p;
      qb = q;
      best = ll;
      bad = false;
    } else {
      const float next = lr * o.lr_decay;
      lr = next > o.min_lr ? next : o.min_lr;  // a NaN product falls to min_lr
      if (bad) break;
      bad = true;
    }
  }
  if (!std::isfinite(best)) {
    best = loglik();
    pb = p;
    qb = q;
  }
  return OptimizeResult{std::move(pb), std::move(qb), best, it};
}

}  // namespace veskar::adamixture
