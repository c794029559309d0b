// Ratcliff/Obershelp matching with a bounded amount of work.
#include "readaloud/sequence_matcher.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

// Compares two UTF-32 strings by their matching blocks and derives edit opcodes and a similarity
// ratio from them. The constructor indexes the characters of b; the first query then runs _match
// once, which splits the strings around the longest match found by find_longest_match and repeats
// this on what lies at either side. All searches share one step budget, and zero or less means no
// limit. Once it is exceeded, the blocks are dropped for good: no opcodes and a ratio of 0.
SequenceMatcher::SequenceMatcher(std::u32string a, std::u32string b, long long max_steps)
    : a_(std::move(a)), b_(std::move(b)), max_steps_(max_steps) {
  // Positions are added in rising order and the map sorts by character; both binary searches
  // depend on this. For "abab" the index is a: 0, 2 and b: 1, 3.
  std::map<char32_t, std::vector<int>> index;
  for (int j = 0; j < static_cast<int>(b_.size()); ++j) index[b_[static_cast<size_t>(j)]].push_back(j);
  b2j_.reserve(index.size());
  for (auto& [c, js] : index) b2j_.emplace_back(c, std::move(js));
  // The extra cell lets column j + 1 exist for the last j, and cell 0 stays zero as the start of a
  // run.
  len_prev_.assign(b_.size() + 1, 0);
  len_cur_.assign(b_.size() + 1, 0);
}

const std::vector<int>* SequenceMatcher::_positions(char32_t c) const {
  const auto it = std::lower_bound(b2j_.begin(), b2j_.end(), c,
                                   [](const std::pair<char32_t, std::vector<int>>& e, char32_t v) { return e.first < v; });
  if (it == b2j_.end() || it->first != c) return nullptr;
  return &it->second;
}

MatchingBlock SequenceMatcher::find_longest_match(int alo, int ahi, int blo, int bhi) {
  int besti = alo, bestj = blo, bestsize = 0;
  // len_prev_[j + 1] is the length of the run ending at (i − 1, j); only touched cells are
  // non-zero, and they are reset before the next row uses the array.
  for (int i = alo; i < ahi && !over_; ++i) {
    const std::vector<int>* js = _positions(a_[static_cast<size_t>(i)]);
    if (js) {
      // Starts at the first position inside the range; as positions rise, the first one at or past
      // bhi ends the row.
      for (auto it = std::lower_bound(js->begin(), js->end(), blo); it != js->end(); ++it) {
        const int j = *it;
        if (j >= bhi) break;
        // steps_ is not reset between calls, so the limit covers the whole comparison.
        if (max_steps_ > 0 && ++steps_ > max_steps_) {
          over_ = true;
          break;
        }
        // Extends the run ending at (i − 1, j − 1). For "abxcd" and "abcd", 'b' at i = 1, j = 1
        // finds 1 there and gets k = 2, so the block starts at 1 − 2 + 1 = 0 in both.
        const int k = len_prev_[static_cast<size_t>(j)] + 1;
        len_cur_[static_cast<size_t>(j) + 1] = k;
        touched_cur_.push_back(j + 1);
        // The strict comparison keeps the earliest of equally long runs: "ab" stays ahead of "cd"
        // in that example.
        if (k > bestsize) {
          besti = i - k + 1;
          bestj = j - k + 1;
          bestsize = k;
        }
      }
    }
    // Zeroing just the touched cells avoids a pass over all of b for each character of a.
    for (int t : touched_prev_) len_prev_[static_cast<size_t>(t)] = 0;
    touched_prev_.clear();
    std::swap(len_prev_, len_cur_);
    std::swap(touched_prev_, touched_cur_);
  }
  // Leaves the array zeroed for the next call, which may cover another range.
  for (int t : touched_prev_) len_prev_[static_cast<size_t>(t)] = 0;
  touched_prev_.clear();
  for (int t : touched_cur_) len_cur_[static_cast<size_t>(t)] = 0;
  touched_cur_.clear();
  // Without junk the block found cannot grow at either end; these steps only matter for
  // completeness of the classic algorithm.
  while (besti > alo && bestj > blo && a_[static_cast<size_t>(besti - 1)] == b_[static_cast<size_t>(bestj - 1)]) {
    --besti;
    --bestj;
    ++bestsize;
  }
  while (besti + bestsize < ahi && bestj + bestsize < bhi &&
         a_[static_cast<size_t>(besti + bestsize)] == b_[static_cast<size_t>(bestj + bestsize)]) {
    ++bestsize;
  }
  return MatchingBlock{besti, bestj, bestsize};
}

void SequenceMatcher::_match() {
  if (matched_) return;
  // Set before the work, so an overrun is not retried by later queries.
  matched_ = true;
  const int la = static_cast<int>(a_.size());
  const int lb = static_cast<int>(b_.size());
  struct Range {
    int alo, ahi, blo, bhi;
  };
  // An explicit stack instead of recursion; blocks are therefore found out of order and sorted
  // afterwards.
  std::vector<Range> queue{{0, la, 0, lb}};
  std::vector<MatchingBlock> found;
  while (!queue.empty() && !over_) {
    const Range r = queue.back();
    queue.pop_back();
    const MatchingBlock x = find_longest_match(r.alo, r.ahi, r.blo, r.bhi);
    if (over_) break;
    if (x.size > 0) {
      found.push_back(x);
      // A side is searched only if it has characters in both strings.
      if (r.alo < x.a && r.blo < x.b) queue.push_back({r.alo, x.a, r.blo, x.b});
      if (x.a + x.size < r.ahi && x.b + x.size < r.bhi) queue.push_back({x.a + x.size, r.ahi, x.b + x.size, r.bhi});
    }
  }
  if (over_) {
    blocks_.clear();
    return;
  }
  std::sort(found.begin(), found.end(), [](const MatchingBlock& x, const MatchingBlock& y) {
    return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size);
  });
  int i1 = 0, j1 = 0, k1 = 0;
  for (const MatchingBlock& m : found) {
    // Joins blocks that touch in both strings: {0, 0, 2} and {2, 2, 1} become {0, 0, 3}.
    if (i1 + k1 == m.a && j1 + k1 == m.b) {
      k1 += m.size;
    } else {
      if (k1) blocks_.push_back({i1, j1, k1});
      i1 = m.a;
      j1 = m.b;
      k1 = m.size;
    }
  }
  if (k1) blocks_.push_back({i1, j1, k1});
  // The empty end block makes get_opcodes emit whatever follows the last match.
  blocks_.push_back({la, lb, 0});
}

const std::vector<MatchingBlock>& SequenceMatcher::get_matching_blocks() {
  _match();
  return blocks_;
}

bool SequenceMatcher::finished() {
  _match();
  return !over_;
}

// Walks the blocks and names the gap before each one. "abxcd" to "abcd" has blocks {0, 0, 2}, {3,
// 2, 2}, {5, 4, 0} and gives Equal, Delete of 'x', Equal.
std::vector<Opcode> SequenceMatcher::get_opcodes() {
  std::vector<Opcode> answer;
  if (!finished()) return answer;
  int i = 0, j = 0;
  for (const MatchingBlock& m : blocks_) {
    if (i < m.a && j < m.b) {
      answer.push_back({OpcodeTag::Replace, i, m.a, j, m.b});
    } else if (i < m.a) {
      answer.push_back({OpcodeTag::Delete, i, m.a, j, m.b});
    } else if (j < m.b) {
      answer.push_back({OpcodeTag::Insert, i, m.a, j, m.b});
    }
    i = m.a + m.size;
    j = m.b + m.size;
    if (m.size) answer.push_back({OpcodeTag::Equal, m.a, i, m.b, j});
  }
  return answer;
}

// Twice the matched length over both lengths: 2 × 4 / 9 ≈ 0.89 for that pair. Two empty strings
// count as equal.
double SequenceMatcher::ratio() {
  if (!finished()) return 0.0;
  long long matches = 0;
  for (const MatchingBlock& m : blocks_) matches += m.size;
  const size_t total = a_.size() + b_.size();
  if (total == 0) return 1.0;
  return 2.0 * static_cast<double>(matches) / static_cast<double>(total);
}
