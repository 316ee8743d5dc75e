// Paired runs of our code and a peer library over the same work in one process: each run's CPU time
// on this thread, both sides one right after the other (alternating which goes first, so a slow moment
// of the machine does not always fall on one side), summed up as the ratio of the best runs and the
// median of the pairs' ratios.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace lumo::bench {

inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct PairedRuns {
    std::vector<double> ours, theirs;  // seconds, one entry per pair

    // Runs `ours` and `theirs` once each (ours first on every other pair), keeping their times divided
    // by `per` (the number of pieces of work one call does).
    template <typename Ours, typename Theirs>
    void pair(Ours&& run_ours, Theirs&& run_theirs, double per = 1) {
        const bool ours_first = ours.size() % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            const bool mine = (side == 0) == ours_first;
            const double start = thread_cpu_seconds();
            mine ? run_ours() : run_theirs();
            (mine ? ours : theirs).push_back((thread_cpu_seconds() - start) / per);
        }
    }

    double best_ours() const { return ours.empty() ? 0 : *std::min_element(ours.begin(), ours.end()); }
    double best_theirs() const { return theirs.empty() ? 0 : *std::min_element(theirs.begin(), theirs.end()); }
    double best_ratio() const { return best_theirs() > 0 ? best_ours() / best_theirs() : 0; }
    double median_ratio() const {
        std::vector<double> r;
        for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) r.push_back(ours[i] / theirs[i]);
        std::sort(r.begin(), r.end());
        return r.empty() ? 0 : r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
    }
};

}  // namespace lumo::bench
