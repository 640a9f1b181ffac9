// Items grouped by a bucket number in one array, built by counting, a prefix
// sum and a fill: the items of bucket b are items[start[b]] .. items[start[b
// + 1] - 1], in the order in which they were emitted.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace kiv_inside {

template <class T> class Buckets {
public:
  /// `each(emit)` must call emit(bucket, item) for every item, in the same
  /// order each time it is called (it is called twice). Gives up, leaving no
  /// buckets, when the items would number more than `max_items`.
  template <class Each>
  bool build(std::size_t nbuckets, Each&& each,
             std::size_t max_items = std::numeric_limits<std::size_t>::max()) {
    start_.assign(nbuckets + 1, 0);
    items_.clear();
    each([this](std::size_t b, const T&) { ++start_[b + 1]; });
    for (std::size_t b = 0; b < nbuckets; ++b)
      start_[b + 1] += start_[b];
    if (start_[nbuckets] > max_items) {
      start_.clear();
      return false;
    }
    items_.resize(start_[nbuckets]);
    // start_[b] runs along bucket b while filling, then takes its old value
    // back from the bucket before it.
    each([this](std::size_t b, const T& item) { items_[start_[b]++] = item; });
    for (std::size_t b = nbuckets; b > 0; --b)
      start_[b] = start_[b - 1];
    start_[0] = 0;
    return true;
  }

  bool empty() const { return start_.empty(); }
  std::size_t buckets() const { return start_.empty() ? 0 : start_.size() - 1; }
  std::span<const T> operator[](std::size_t b) const {
    return {items_.data() + start_[b], items_.data() + start_[b + 1]};
  }
  std::span<T> operator[](std::size_t b) {
    return {items_.data() + start_[b], items_.data() + start_[b + 1]};
  }

private:
  std::vector<std::size_t> start_;
  std::vector<T> items_;
};

} // namespace kiv_inside
