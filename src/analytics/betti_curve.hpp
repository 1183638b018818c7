#pragma once
// Betti curve of a persistence diagram: at each distinct filtration value
// where something happens, the number of classes alive just after it.
//
// The diagram is a flat row-major array of (birth, death) pairs; exactly the
// first n pairs (2n values) are read, whatever the span's own length (the
// caller guarantees 2n values).  Every birth is a +1 event, NaN and infinite
// births included; a death is a -1 event when it is finite (|death| at most
// the largest finite value of T).  Events are ordered by (value, delta), so
// deaths come before births at one value, in a total order that puts NaN after
// +infinity with all NaNs equal.  Walking them in that order, an event more
// than 1e-10 above its predecessor starts a new group (the tolerance chains
// from event to event); each group gives one point at its largest value with
// the count after all of its events.  NaN events form one last group of their
// own.  Counts may be negative (a death below its birth); `max_dim` is not
// read.  Nothing is rejected; exhausted memory raises std::bad_alloc.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kelvo::algorithms {

/// Points (value, count) in ascending value; empty for n = 0.
template <typename T>
std::vector<std::pair<double, int>> compute_betti_curve(std::span<const T> diagram, std::size_t n, int max_dim);

extern template std::vector<std::pair<double, int>> compute_betti_curve<float>(std::span<const float>, std::size_t,
                                                                               int);
extern template std::vector<std::pair<double, int>> compute_betti_curve<double>(std::span<const double>, std::size_t,
                                                                                int);

}  // namespace kelvo::algorithms
