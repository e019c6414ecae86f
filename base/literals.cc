#include "base/literals.h"

#include <algorithm>
#include <deque>

namespace bastrel::base {
namespace {

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The non-ASCII characters that a case-insensitive Regex takes for an ASCII
// letter: Unicode's simple case folding adds the Kelvin sign (E2 84 AA) to k
// and the long s (C5 BF) to s, and the pattern translation adds the dotless i
// (C4 B1) and the dotted capital I (C4 B0) to i. No other character outside
// ASCII folds to an ASCII letter. Their bytes each get a class of their own.
constexpr unsigned char kFoldBytes[] = {0xE2, 0x84, 0xAA, 0xC5, 0xBF, 0xC4, 0xB0, 0xB1};

}  // namespace

int LiteralSet::add(std::string_view literal) {
  if (literal.empty()) return -1;
  std::string lowered;
  for (const char c : literal) {
    if (c < 0x20 || c > 0x7e) return -1;
    lowered += to_lower(c);
  }
  literals_.push_back(std::move(lowered));
  return static_cast<int>(literals_.size()) - 1;
}

void LiteralSet::compile() {
  // Byte classes: one per byte of some literal, upper-case letters with their
  // lower case, one per byte of a folding character, class 0 for the rest.
  std::fill(std::begin(class_of_), std::end(class_of_), std::uint8_t{0});
  std::size_t used = 1;
  const auto give_class = [&](unsigned char b) {
    if (class_of_[b] == 0) class_of_[b] = static_cast<std::uint8_t>(used++);
  };
  for (const std::string& lit : literals_) {
    for (const char c : lit) give_class(static_cast<unsigned char>(c));
  }
  for (const unsigned char b : kFoldBytes) give_class(b);
  for (char c = 'a'; c <= 'z'; ++c) {
    class_of_[static_cast<unsigned char>(c - 'a' + 'A')] = class_of_[static_cast<unsigned char>(c)];
  }
  // A power of two, so that a state's number is its row offset shifted.
  classes_ = 1;
  while (classes_ < used) classes_ <<= 1;
  const auto cls = [&](unsigned char b) -> std::size_t { return class_of_[b]; };

  // The trie of the literals, over the classes of their ASCII bytes.
  std::vector<std::vector<int>> child;  // per node, per class; -1 for none
  std::vector<std::vector<int>> ends;   // per node, the literals that end there
  child.emplace_back(classes_, -1);
  ends.emplace_back();
  for (std::size_t index = 0; index < literals_.size(); ++index) {
    std::size_t at = 0;
    for (const char c : literals_[index]) {
      const std::size_t c_class = cls(static_cast<unsigned char>(c));
      if (child[at][c_class] < 0) {
        child[at][c_class] = static_cast<int>(child.size());
        child.emplace_back(classes_, -1);
        ends.emplace_back();
      }
      at = static_cast<std::size_t>(child[at][c_class]);
    }
    ends[at].push_back(static_cast<int>(index));
  }

  // Failure links in breadth-first order make the trie a deterministic
  // machine over ASCII: a missing edge goes where the longest proper suffix
  // that is also a trie path goes, and a node's literals include its suffix's.
  const std::size_t nodes = child.size();
  std::vector<std::size_t> ascii_next(nodes * classes_, 0);
  std::vector<std::size_t> fail(nodes, 0);
  std::deque<std::size_t> queue;
  for (std::size_t c = 0; c < classes_; ++c) {
    if (child[0][c] >= 0) {
      ascii_next[c] = static_cast<std::size_t>(child[0][c]);
      queue.push_back(ascii_next[c]);
    }
  }
  while (!queue.empty()) {
    const std::size_t u = queue.front();
    queue.pop_front();
    for (std::size_t c = 0; c < classes_; ++c) {
      const std::size_t via_fail = ascii_next[fail[u] * classes_ + c];
      if (child[u][c] < 0) {
        ascii_next[u * classes_ + c] = via_fail;
        continue;
      }
      const auto to = static_cast<std::size_t>(child[u][c]);
      ascii_next[u * classes_ + c] = to;
      fail[to] = via_fail;
      ends[to].insert(ends[to].end(), ends[via_fail].begin(), ends[via_fail].end());
      queue.push_back(to);
    }
  }

  // The folding characters: after the lead byte of one, the machine waits in
  // a state that remembers where it was; the complete character then moves
  // on as its ASCII letter would, and anything else is an unrelated character
  // (or an invalid byte), which no literal holds, so matching starts over.
  enum Kind : std::size_t { kAscii, kAfterE2, kAfterE284, kAfterC4, kAfterC5, kKinds };
  const auto state = [&](Kind kind, std::size_t node) { return kind * nodes + node; };
  const auto on_byte = [&](std::size_t node, std::size_t c) -> std::size_t {
    if (c == cls(0xE2)) return state(kAfterE2, node);
    if (c == cls(0xC4)) return state(kAfterC4, node);
    if (c == cls(0xC5)) return state(kAfterC5, node);
    return ascii_next[node * classes_ + c];
  };
  const auto as_letter = [&](std::size_t node, char letter) {
    return ascii_next[node * classes_ + cls(static_cast<unsigned char>(letter))];
  };
  const std::size_t states = kKinds * nodes;
  transitions_.assign(states * classes_, 0);
  for (std::size_t node = 0; node < nodes; ++node) {
    for (std::size_t c = 0; c < classes_; ++c) {
      std::size_t to[kKinds];
      to[kAscii] = on_byte(node, c);
      to[kAfterE2] = c == cls(0x84) ? state(kAfterE284, node) : on_byte(0, c);
      to[kAfterE284] = c == cls(0xAA) ? as_letter(node, 'k') : on_byte(0, c);
      to[kAfterC4] = c == cls(0xB0) || c == cls(0xB1) ? as_letter(node, 'i') : on_byte(0, c);
      to[kAfterC5] = c == cls(0xBF) ? as_letter(node, 's') : on_byte(0, c);
      for (std::size_t kind = 0; kind < kKinds; ++kind) {
        // Only trie nodes (kAscii states) hold literals.
        const bool ends_here = to[kind] < nodes && !ends[to[kind]].empty();
        transitions_[(kind * nodes + node) * classes_ + c] =
            static_cast<std::uint32_t>((to[kind] * classes_) << 1) | (ends_here ? 1u : 0u);
      }
    }
  }
  end_begin_.assign(nodes + 1, 0);
  ends_.clear();
  for (std::size_t s = 0; s < nodes; ++s) {
    auto& own = ends[s];
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    end_begin_[s] = static_cast<std::uint32_t>(ends_.size());
    ends_.insert(ends_.end(), own.begin(), own.end());
  }
  end_begin_[nodes] = static_cast<std::uint32_t>(ends_.size());
}

void LiteralSet::find_all(std::string_view text, std::vector<Hit>& hits) const {
  if (transitions_.empty()) return;
  const std::uint32_t* const table = transitions_.data();
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  unsigned shift = 0;
  while ((std::size_t{1} << shift) < classes_) ++shift;
  const auto report = [&](std::vector<Hit>& out, std::uint32_t row, std::size_t end) {
    const std::size_t state = row >> shift;
    for (std::uint32_t k = end_begin_[state]; k < end_begin_[state + 1]; ++k) {
      out.push_back(Hit{end, ends_[k]});
    }
  };

  // Each step waits for the one before, so the text is cut into streams that
  // are stepped side by side. A byte of class 0 brings the machine back to
  // its start whatever came before, so a stream that begins right after one
  // finds what one pass over the whole text would.
  constexpr std::size_t kStreams = 4;
  std::size_t begin[kStreams + 1];
  begin[0] = 0;
  begin[kStreams] = text.size();
  for (std::size_t s = 1; s < kStreams; ++s) {
    std::size_t at = std::max(begin[s - 1], text.size() / kStreams * s);
    while (at < text.size() && class_of_[bytes[at]] != 0) ++at;
    begin[s] = at < text.size() ? at + 1 : text.size();
  }
  std::vector<Hit> later[kStreams - 1];
  std::vector<Hit>* out[kStreams] = {&hits, &later[0], &later[1], &later[2]};
  std::uint32_t row[kStreams] = {0, 0, 0, 0};
  std::size_t at[kStreams];
  std::size_t together = text.size();
  for (std::size_t s = 0; s < kStreams; ++s) {
    at[s] = begin[s];
    together = std::min(together, begin[s + 1] - begin[s]);
  }
  {
    // Unrolled by hand: the four machines stay in registers.
    std::uint32_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
    const unsigned char* p0 = bytes + begin[0];
    const unsigned char* p1 = bytes + begin[1];
    const unsigned char* p2 = bytes + begin[2];
    const unsigned char* p3 = bytes + begin[3];
    const std::uint8_t* const class_of = class_of_;
    for (std::size_t step = 0; step < together; ++step) {
      const std::uint32_t e0 = table[r0 + class_of[p0[step]]];
      const std::uint32_t e1 = table[r1 + class_of[p1[step]]];
      const std::uint32_t e2 = table[r2 + class_of[p2[step]]];
      const std::uint32_t e3 = table[r3 + class_of[p3[step]]];
      r0 = e0 >> 1;
      r1 = e1 >> 1;
      r2 = e2 >> 1;
      r3 = e3 >> 1;
      if ((e0 | e1 | e2 | e3) & 1) [[unlikely]] {
        if (e0 & 1) report(*out[0], r0, begin[0] + step + 1);
        if (e1 & 1) report(*out[1], r1, begin[1] + step + 1);
        if (e2 & 1) report(*out[2], r2, begin[2] + step + 1);
        if (e3 & 1) report(*out[3], r3, begin[3] + step + 1);
      }
    }
    row[0] = r0;
    row[1] = r1;
    row[2] = r2;
    row[3] = r3;
    for (std::size_t s = 0; s < kStreams; ++s) at[s] += together;
  }
  for (std::size_t s = 0; s < kStreams; ++s) {
    for (; at[s] < begin[s + 1]; ++at[s]) {
      const std::uint32_t entry = table[row[s] + class_of_[bytes[at[s]]]];
      row[s] = entry >> 1;
      if (entry & 1) report(*out[s], row[s], at[s] + 1);
    }
  }
  for (const std::vector<Hit>& more : later) hits.insert(hits.end(), more.begin(), more.end());
}

}  // namespace bastrel::base
