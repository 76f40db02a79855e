#include "prof/stack_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <new>

#include "prof/profile.h"

namespace qb::prof {

// One entry's words: hash (0 = unused), depth, the values, then max_depth frames.
struct StackTable::Entry {
  uint64_t hash;
  uint64_t depth;
  int64_t* values() { return reinterpret_cast<int64_t*>(this + 1); }
  uint64_t* frames(size_t nvalues) { return reinterpret_cast<uint64_t*>(this + 1) + nvalues; }
};

namespace {

uint64_t hashFrames(std::span<const uint64_t> frames) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint64_t f : frames) {
    h = (h ^ f) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  return h | 1;  // never 0, which marks an unused entry
}

}  // namespace

StackTable::StackTable(size_t capacity, size_t max_depth, size_t values_per_entry)
    : capacity_(capacity),
      max_depth_(max_depth),
      nvalues_(values_per_entry),
      entry_words_(2 + values_per_entry + max_depth),
      index_slots_(std::bit_ceil(2 * capacity + 2)) {
  const size_t entry_bytes = (capacity_ + 1) * entry_words_ * sizeof(uint64_t);
  reserved_bytes_ = entry_bytes + index_slots_ * sizeof(uint32_t);
  // Anonymous pages read as zero and take no memory until written; calloc would clear them all
  // whenever it takes the block from its own heap.
  reservation_ =
      mmap(nullptr, reserved_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reservation_ == MAP_FAILED) {
    throw std::bad_alloc();
  }
  words_ = static_cast<uint64_t*>(reservation_);
  index_ = reinterpret_cast<uint32_t*>(static_cast<char*>(reservation_) + entry_bytes);
}

StackTable::~StackTable() { munmap(reservation_, reserved_bytes_); }

StackTable::Entry* StackTable::entry(size_t i) const {
  return reinterpret_cast<Entry*>(words_ + i * entry_words_);
}

bool StackTable::matches(size_t i, uint64_t hash, std::span<const uint64_t> frames) const {
  Entry* e = entry(i);
  return e->hash == hash && e->depth == frames.size() &&
         std::equal(frames.begin(), frames.end(), e->frames(nvalues_));
}

size_t StackTable::Add(std::span<const uint64_t> frames, std::span<const int64_t> values) {
  frames = frames.first(std::min(frames.size(), max_depth_));
  const uint64_t h = hashFrames(frames);
  const size_t mask = index_slots_ - 1;
  size_t index = capacity_;  // the truncated entry, unless the stack has or gets its own
  // The index is never more than half full, so a probe always ends at a free slot.
  for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
    const uint32_t at = index_[slot];
    if (at == 0) {
      if (used_ < capacity_) {
        index = used_++;
        Entry* e = entry(index);
        e->hash = h;
        e->depth = frames.size();
        std::copy(frames.begin(), frames.end(), e->frames(nvalues_));
        index_[slot] = static_cast<uint32_t>(index + 1);
      }
      break;
    }
    if (matches(at - 1, h, frames)) {
      index = at - 1;
      break;
    }
  }
  if (index == capacity_) {
    Entry* t = entry(capacity_);
    t->hash = 1;
    t->depth = 1;
    t->frames(nvalues_)[0] = kTruncatedFrame;
  }
  AddAt(index, values);
  return index;
}

void StackTable::AddAt(size_t index, std::span<const int64_t> values) {
  int64_t* v = entry(index)->values();
  for (size_t i = 0; i < nvalues_ && i < values.size(); ++i) {
    v[i] += values[i];
  }
}

void StackTable::ForEach(
    const std::function<void(std::span<const uint64_t>, std::span<const int64_t>)>& fn) const {
  auto visit = [&](size_t i) {
    Entry* e = entry(i);
    fn(std::span<const uint64_t>(e->frames(nvalues_), e->depth),
       std::span<const int64_t>(e->values(), nvalues_));
  };
  for (size_t i = 0; i < used_; ++i) {
    visit(i);
  }
  if (entry(capacity_)->hash != 0) {
    visit(capacity_);
  }
}

}  // namespace qb::prof
