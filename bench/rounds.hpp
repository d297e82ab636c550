// Every round of a benchmark's measure, for the fastest and the middle one:
// on a shared machine the middle says more of what a user meets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace lw::bench {

struct Rounds {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double fastest() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double median() const {
        if (values.empty()) return 0;
        auto sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
};

}  // namespace lw::bench
