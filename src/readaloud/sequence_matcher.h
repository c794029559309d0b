// Ratcliff/Obershelp sequence matching on code points: the longest common block first, then
// the same on both sides; no junk elements and no automatic junk heuristic.
#pragma once

#include <string>
#include <vector>

struct MatchingBlock {
  int a = 0;  // start in the first sequence
  int b = 0;  // start in the second
  int size = 0;
  bool operator==(const MatchingBlock& o) const { return a == o.a && b == o.b && size == o.size; }
};

enum class OpcodeTag { Equal, Replace, Delete, Insert };

struct Opcode {
  OpcodeTag tag = OpcodeTag::Equal;
  int i1 = 0, i2 = 0;  // range in the first sequence
  int j1 = 0, j2 = 0;  // range in the second
  bool operator==(const Opcode& o) const {
    return tag == o.tag && i1 == o.i1 && i2 == o.i2 && j1 == o.j1 && j2 == o.j2;
  }
};

// One comparison of two sequences. Matching runs once, on the first question. The work (pairs
// of equal elements looked at) stops at `max_steps` (0: no limit); the comparison then counts
// as unfinished and its answers are empty, so a hostile input can never cost more than that.
class SequenceMatcher {
 public:
  SequenceMatcher(std::u32string a, std::u32string b, long long max_steps = 0);

  // Sorted, adjacent blocks joined, ending with the (len a, len b, 0) sentinel.
  const std::vector<MatchingBlock>& get_matching_blocks();
  std::vector<Opcode> get_opcodes();
  // 2 × matched elements ÷ (len a + len b); 1.0 for two empty sequences.
  double ratio();
  // False when the work limit ended the matching.
  bool finished();
  // The longest block in a[alo, ahi) × b[blo, bhi): earliest in a, then earliest in b.
  MatchingBlock find_longest_match(int alo, int ahi, int blo, int bhi);
  long long steps() const { return steps_; }

 private:
  void _match();
  std::u32string a_, b_;
  long long max_steps_;
  long long steps_ = 0;
  bool matched_ = false;
  bool over_ = false;
  std::vector<MatchingBlock> blocks_;
  // Positions of each element of b, ascending; elements are looked up through a sorted index.
  std::vector<std::pair<char32_t, std::vector<int>>> b2j_;
  // Longest-match scratch: run length ending at j for the previous and current row.
  std::vector<int> len_prev_, len_cur_;
  std::vector<int> touched_prev_, touched_cur_;
  const std::vector<int>* _positions(char32_t c) const;
};
