// A map that holds at most a fixed number of entries: adding one more
// releases the entry used least recently. The service's tables keyed by
// text a client sends are bounded this way, so that no stream of new keys
// grows the service.
#pragma once
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

// Entries of each table keyed by client text.
constexpr size_t kClientKeyedEntries = 256;

template <typename Key, typename Value, typename Less = std::less<Key>>
class BoundedMap {
 public:
  using value_type = std::pair<const Key, Value>;
  using iterator = typename std::list<value_type>::iterator;

  explicit BoundedMap(size_t capacity = kClientKeyedEntries) : capacity_(capacity < 1 ? 1 : capacity) {}
  BoundedMap(const BoundedMap&) = delete;
  BoundedMap& operator=(const BoundedMap&) = delete;

  // The entry of key, which becomes the most recently used; end() when
  // there is none.
  iterator find(const Key& key) {
    auto at = index_.find(key);
    if (at == index_.end()) return order_.end();
    order_.splice(order_.begin(), order_, at->second);
    return at->second;
  }
  // Most recently used first.
  iterator begin() { return order_.begin(); }
  iterator end() { return order_.end(); }

  // Adds key with value unless it is there (an entry is never replaced);
  // either way the entry becomes the most recently used. Past the capacity
  // the least recently used entry is released, into evicted when given.
  std::pair<iterator, bool> emplace(const Key& key, Value value,
                                    std::optional<value_type>* evicted = nullptr) {
    if (auto at = find(key); at != order_.end()) return {at, false};
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() > capacity_) {
      auto oldest = std::prev(order_.end());
      index_.erase(oldest->first);
      if (evicted) evicted->emplace(std::move(*oldest));
      order_.erase(oldest);
    }
    return {order_.begin(), true};
  }
  Value& operator[](const Key& key) { return emplace(key, Value{}).first->second; }
  Value& at(const Key& key) {
    auto it = find(key);
    if (it == order_.end()) throw std::out_of_range("BoundedMap::at");
    return it->second;
  }
  void erase(const Key& key) {
    auto at = index_.find(key);
    if (at == index_.end()) return;
    order_.erase(at->second);
    index_.erase(at);
  }

  // Neither of these counts as a use.
  size_t count(const Key& key) const { return index_.count(key); }
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  size_t capacity() const { return capacity_; }
  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  size_t capacity_;
  std::list<value_type> order_;  // most recently used first
  std::map<Key, iterator, Less> index_;
};
