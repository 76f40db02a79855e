#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace qb::prof {

// Counts per distinct stack in memory reserved once, at construction: adding never allocates nor
// locks (the caller serialises), so a signal handler or an allocation hook can use it. Stacks
// deeper than max_depth (at most kMaxDepth) are cut to their innermost frames. When every slot is
// taken, further new stacks are counted under one entry whose only frame is kTruncatedFrame, so
// memory stays bounded.
//
// The reservation is fresh zero pages from the kernel, and entries are laid out one after the
// other in the order their stacks first came, each as long as its stack (frames that fit in 32
// bits take half a word each), beside a small index from hash to entry. So only the pages of the
// stacks actually met become resident, and walking the entries reads nothing else: an empty table
// costs the process no memory however large its cap.
class StackTable {
 public:
  StackTable(size_t capacity, size_t max_depth, size_t values_per_entry);
  ~StackTable();
  StackTable(const StackTable&) = delete;
  StackTable& operator=(const StackTable&) = delete;

  size_t MaxDepth() const { return max_depth_; }

  // Adds values to the entry of frames (leaf first); returns where that entry is.
  size_t Add(std::span<const uint64_t> frames, std::span<const int64_t> values);
  // Adds values to an entry Add returned (a freed block's counts go back to its stack).
  void AddAt(size_t index, std::span<const int64_t> values);
  // Every entry in use, with its frames and values.
  void ForEach(const std::function<void(std::span<const uint64_t> frames,
                                        std::span<const int64_t> values)>& fn) const;

 private:
  struct Entry;
  Entry* entry(size_t at) const;  // at: the entry's first word
  size_t entryWords(size_t depth, bool wide) const;
  bool matches(size_t at, uint64_t hash, std::span<const uint64_t> frames) const;
  size_t capacity_;  // distinct stacks, beside the truncated entry
  size_t max_depth_;
  size_t nvalues_;
  size_t entry_words_;  // of an entry at the greatest depth
  size_t index_slots_;  // a power of two, at least twice the capacity
  size_t used_ = 0;     // entries
  size_t end_ = 0;      // the first word after the last entry
  size_t truncated_at_;
  size_t reserved_bytes_;
  void* reservation_;
  uint64_t* words_;  // the entries
  uint32_t* index_;  // per slot: entry index + 1, 0 when free
};

}  // namespace qb::prof
