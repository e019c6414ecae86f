#pragma once
// Immutable values shared by every holder of an equal value.
//
// An agent that keeps tens of thousands of recent events holds the same
// process names, command lines, program paths and ancestor lists over and
// over. Interned<T> is one pointer wide: equal values made anywhere in the
// process share one reference-counted copy, found through a process-wide
// pool (one per value type) that forgets a value once nobody else holds it.
// Copies are cheap and thread-safe; the value never changes.
//
// SharedText holds a string, OptionalText a string or nothing, SharedPids a
// list of process ids; TextPairs are the shared form of a small string map.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace bastrel::base {

namespace interned_detail {

template <typename T>
struct Traits;

template <>
struct Traits<std::string> {
  using Key = std::string_view;
  static Key key(const std::string& v) { return v; }
  static std::string make(Key k) { return std::string(k); }
  static std::size_t hash(Key k) { return std::hash<std::string_view>{}(k); }
};

template <>
struct Traits<std::vector<std::int64_t>> {
  using Key = std::span<const std::int64_t>;
  static Key key(const std::vector<std::int64_t>& v) { return v; }
  static std::vector<std::int64_t> make(Key k) { return {k.begin(), k.end()}; }
  static std::size_t hash(Key k) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.data()), k.size_bytes()));
  }
};

using TextPairs = std::vector<std::pair<std::string, std::string>>;

template <>
struct Traits<TextPairs> {
  using Key = std::span<const std::pair<std::string, std::string>>;
  static Key key(const TextPairs& v) { return v; }
  static TextPairs make(Key k) { return {k.begin(), k.end()}; }
  static std::size_t hash(Key k) {
    std::size_t h = k.size();
    for (const auto& [a, b] : k) {
      h = h * 1000003u ^ std::hash<std::string_view>{}(a);
      h = h * 1000003u ^ std::hash<std::string_view>{}(b);
    }
    return h;
  }
};

template <typename T>
struct Rep {
  std::atomic<std::uint32_t> refs{1};
  std::size_t hash = 0;
  T value;
};

// The values alive now. Holds one reference to each; sweeps out those only it
// holds when it has doubled since the last sweep.
template <typename T>
class Pool {
 public:
  using Key = typename Traits<T>::Key;

  Rep<T>* get(Key key) {
    const std::size_t h = Traits<T>::hash(key);
    std::lock_guard lock(mu_);
    auto it = reps_.find(Probe{h, key});
    if (it != reps_.end()) {
      (*it)->refs.fetch_add(1, std::memory_order_relaxed);
      return *it;
    }
    if (reps_.size() >= sweep_at_) sweep();
    auto* rep = new Rep<T>{};
    rep->hash = h;
    rep->value = Traits<T>::make(key);
    rep->refs.store(2, std::memory_order_relaxed);  // the pool's and the caller's
    reps_.insert(rep);
    return rep;
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return reps_.size();
  }

 private:
  struct Probe {
    std::size_t hash;
    Key key;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const Rep<T>* r) const { return r->hash; }
    std::size_t operator()(const Probe& p) const { return p.hash; }
  };
  struct Equal {
    using is_transparent = void;
    static bool same(Key a, Key b) {
      if constexpr (std::is_same_v<Key, std::string_view>) {
        return a == b;
      } else {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
      }
    }
    bool operator()(const Rep<T>* a, const Rep<T>* b) const { return a == b; }
    bool operator()(const Probe& p, const Rep<T>* r) const {
      return p.hash == r->hash && same(p.key, Traits<T>::key(r->value));
    }
    bool operator()(const Rep<T>* r, const Probe& p) const { return (*this)(p, r); }
  };

  void sweep() {
    for (auto it = reps_.begin(); it != reps_.end();) {
      // Only the pool holds it, and only a get() under this lock could
      // take it up again.
      if ((*it)->refs.load(std::memory_order_acquire) == 1) {
        delete *it;
        it = reps_.erase(it);
      } else {
        ++it;
      }
    }
    sweep_at_ = std::max<std::size_t>(2 * reps_.size(), kFirstSweep);
  }

  static constexpr std::size_t kFirstSweep = 4096;
  std::mutex mu_;
  std::unordered_set<Rep<T>*, Hash, Equal> reps_;
  std::size_t sweep_at_ = kFirstSweep;
};

template <typename T>
Pool<T>& pool() {
  // Never destroyed: values held by static objects outlive every other static.
  static auto* p = new Pool<T>();
  return *p;
}

}  // namespace interned_detail

template <typename T>
class Interned {
 public:
  using Key = typename interned_detail::Traits<T>::Key;

  // No value (reads as the empty one); takes nothing from the pool.
  Interned() = default;
  // An empty key makes no value too, unless `keep_empty`: then the empty
  // value is held like any other, and is_null() tells the two apart.
  explicit Interned(Key key, bool keep_empty = false) {
    if (!key.empty() || keep_empty) rep_ = interned_detail::pool<T>().get(key);
  }
  Interned(const Interned& other) : rep_(other.rep_) {
    if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Interned(Interned&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  Interned& operator=(const Interned& other) {
    Interned copy(other);
    std::swap(rep_, copy.rep_);
    return *this;
  }
  Interned& operator=(Interned&& other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  ~Interned() {
    // The pool holds every value, so a holder never drops the last reference.
    if (rep_ != nullptr) rep_->refs.fetch_sub(1, std::memory_order_release);
  }

  const T& value() const { return rep_ != nullptr ? rep_->value : empty_value(); }
  Key key() const { return interned_detail::Traits<T>::key(value()); }
  bool empty() const { return rep_ == nullptr || key().empty(); }
  bool is_null() const { return rep_ == nullptr; }
  // Equal values share one copy, so equal pointers mean equal values.
  bool operator==(const Interned& other) const { return rep_ == other.rep_; }

  // Values alive in the pool of this type (tests and benchmarks).
  static std::size_t pool_size() { return interned_detail::pool<T>().size(); }

 private:
  static const T& empty_value() {
    static const T empty{};
    return empty;
  }

  interned_detail::Rep<T>* rep_ = nullptr;
};

// A string shared with every equal string held this way. Reads as a
// const std::string&.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view text) : text_(text) {}  // NOLINT: implicit by design
  SharedText(const std::string& text) : text_(std::string_view(text)) {}  // NOLINT
  SharedText(const char* text) : text_(std::string_view(text)) {}         // NOLINT

  const std::string& str() const { return text_.value(); }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT
  const char* c_str() const { return str().c_str(); }
  const char* data() const { return str().data(); }
  std::size_t size() const { return str().size(); }
  bool empty() const { return text_.empty(); }
  void clear() { text_ = Interned<std::string>(); }
  // Texts alive in the pool (tests and benchmarks).
  static std::size_t pool_size() { return Interned<std::string>::pool_size(); }
  auto begin() const { return str().begin(); }
  auto end() const { return str().end(); }
  std::size_t find(std::string_view s, std::size_t pos = 0) const { return str().find(s, pos); }
  std::size_t find(char c, std::size_t pos = 0) const { return str().find(c, pos); }
  std::size_t rfind(char c, std::size_t pos = std::string::npos) const {
    return str().rfind(c, pos);
  }
  std::string substr(std::size_t pos, std::size_t n = std::string::npos) const {
    return str().substr(pos, n);
  }
  bool starts_with(std::string_view s) const { return str().starts_with(s); }
  bool ends_with(std::string_view s) const { return str().ends_with(s); }
  char operator[](std::size_t i) const { return str()[i]; }

  bool operator==(const SharedText& other) const { return text_ == other.text_; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend auto operator<=>(const SharedText& a, const SharedText& b) { return a.str() <=> b.str(); }
  friend std::string operator+(const SharedText& a, std::string_view b) {
    std::string out(a.str());
    out += b;
    return out;
  }
  friend std::string operator+(std::string_view a, const SharedText& b) {
    std::string out(a);
    out += b.str();
    return out;
  }

 private:
  Interned<std::string> text_;
};

// A string or nothing, shared as SharedText is. The empty string is a value.
class OptionalText {
 public:
  OptionalText() = default;
  OptionalText(std::nullopt_t) {}                                                 // NOLINT
  OptionalText(std::string_view text) : text_(text, true) {}                      // NOLINT
  OptionalText(const std::string& text) : text_(std::string_view(text), true) {}  // NOLINT
  OptionalText(const char* text) : text_(std::string_view(text), true) {}         // NOLINT
  OptionalText(const std::optional<std::string>& text) {                          // NOLINT
    if (text) text_ = Interned<std::string>(std::string_view(*text), true);
  }

  bool has_value() const { return !text_.is_null(); }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return text_.value(); }
  const std::string* operator->() const { return &text_.value(); }
  const std::string& value() const { return text_.value(); }
  std::string value_or(std::string_view fallback) const {
    return has_value() ? text_.value() : std::string(fallback);
  }
  void reset() { text_ = Interned<std::string>(); }
  // A copy (no implicit conversion: a view into a converted copy would dangle).
  std::optional<std::string> copy() const {
    return has_value() ? std::optional<std::string>(text_.value()) : std::nullopt;
  }

  bool operator==(const OptionalText& other) const { return text_ == other.text_; }
  friend bool operator==(const OptionalText& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const OptionalText& a, std::string_view b) {
    return a.has_value() && *a == b;
  }
  friend bool operator==(const OptionalText& a, const std::string& b) {
    return a.has_value() && *a == b;
  }
  friend bool operator==(const OptionalText& a, const char* b) { return a.has_value() && *a == b; }
  friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!b || *a == *b);
  }

 private:
  Interned<std::string> text_;
};

// A list of process ids shared with every equal list held this way.
class SharedPids {
 public:
  SharedPids() = default;
  SharedPids(std::span<const std::int64_t> pids) : pids_(pids) {}  // NOLINT: implicit by design
  SharedPids(const std::vector<std::int64_t>& pids)                // NOLINT
      : pids_(std::span<const std::int64_t>(pids)) {}
  SharedPids(std::initializer_list<std::int64_t> pids)  // NOLINT
      : pids_(std::span<const std::int64_t>(pids.begin(), pids.size())) {}

  const std::vector<std::int64_t>& vector() const { return pids_.value(); }
  operator const std::vector<std::int64_t>&() const { return vector(); }  // NOLINT
  auto begin() const { return vector().begin(); }
  auto end() const { return vector().end(); }
  std::size_t size() const { return vector().size(); }
  bool empty() const { return pids_.empty(); }
  void clear() { pids_ = Interned<std::vector<std::int64_t>>(); }
  std::int64_t operator[](std::size_t i) const { return vector()[i]; }
  std::int64_t front() const { return vector().front(); }
  std::int64_t back() const { return vector().back(); }
  // A new list: this one with `pid` added at the end.
  void push_back(std::int64_t pid) {
    std::vector<std::int64_t> more = vector();
    more.push_back(pid);
    *this = SharedPids(more);
  }

  bool operator==(const SharedPids& other) const { return pids_ == other.pids_; }
  friend bool operator==(const SharedPids& a, const std::vector<std::int64_t>& b) {
    return a.vector() == b;
  }

 private:
  Interned<std::vector<std::int64_t>> pids_;
};

}  // namespace bastrel::base
