#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace qb::prof {

// Counts per distinct stack in memory taken once, at construction: adding never allocates nor
// locks (the caller serialises), so a signal handler or an allocation hook can use it. Stacks
// deeper than max_depth are cut to their innermost frames. When every slot is taken, further new
// stacks are counted under one entry whose only frame is kTruncatedFrame, so memory stays bounded.
class StackTable {
 public:
  StackTable(size_t capacity, size_t max_depth, size_t values_per_entry);
  ~StackTable();
  StackTable(const StackTable&) = delete;
  StackTable& operator=(const StackTable&) = delete;

  size_t MaxDepth() const { return max_depth_; }

  // Adds values to the entry of frames (leaf first); returns that entry's index.
  size_t Add(std::span<const uint64_t> frames, std::span<const int64_t> values);
  // Adds values to an entry Add returned (a freed block's counts go back to its stack).
  void AddAt(size_t index, std::span<const int64_t> values);
  // Every entry in use, with its frames and values.
  void ForEach(const std::function<void(std::span<const uint64_t> frames,
                                        std::span<const int64_t> values)>& fn) const;
  void Clear();

 private:
  struct Entry;
  Entry* entry(size_t i) const;
  size_t capacity_;
  size_t max_depth_;
  size_t nvalues_;
  size_t entry_words_;
  size_t used_ = 0;
  // Zeroed pages from calloc: a page is touched only when a stack lands on it.
  struct FreeWords {
    void operator()(uint64_t* p) const;
  };
  std::unique_ptr<uint64_t, FreeWords> words_;
};

}  // namespace qb::prof
