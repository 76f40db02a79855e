#include "prof/stack_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <new>

#include "prof/capture.h"
#include "prof/profile.h"

namespace qb::prof {

// One entry's words: hash (0 = unused), depth and width, the values, then depth frames. Frames
// that all fit in 32 bits, as every code address of a statically linked program at its usual
// place does, are kept two to a word: the table's resident size is mostly frames.
struct StackTable::Entry {
  uint64_t hash;
  uint32_t depth;
  uint32_t wide;  // 1: a frame per word; 0: two frames per word
  int64_t* values() { return reinterpret_cast<int64_t*>(this + 1); }
  void* frames(size_t nvalues) { return reinterpret_cast<uint64_t*>(this + 1) + nvalues; }
  uint64_t frame(size_t nvalues, size_t i) {
    return wide != 0 ? static_cast<uint64_t*>(frames(nvalues))[i]
                     : static_cast<uint32_t*>(frames(nvalues))[i];
  }
};

namespace {

bool allNarrow(std::span<const uint64_t> frames) {
  return std::all_of(frames.begin(), frames.end(), [](uint64_t f) { return f <= UINT32_MAX; });
}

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
      max_depth_(std::min(max_depth, kMaxDepth)),
      nvalues_(values_per_entry),
      entry_words_(entryWords(max_depth_, true)),
      index_slots_(std::bit_ceil(2 * capacity + 2)) {
  // Room for every entry at its deepest, and the truncated entry after them.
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
  truncated_at_ = capacity_ * entry_words_;
}

StackTable::~StackTable() { munmap(reservation_, reserved_bytes_); }

StackTable::Entry* StackTable::entry(size_t at) const {
  return reinterpret_cast<Entry*>(words_ + at);
}

size_t StackTable::entryWords(size_t depth, bool wide) const {
  return 2 + nvalues_ + (wide ? depth : (depth + 1) / 2);
}

bool StackTable::matches(size_t at, uint64_t hash, std::span<const uint64_t> frames) const {
  Entry* e = entry(at);
  if (e->hash != hash || e->depth != frames.size()) {
    return false;
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    if (e->frame(nvalues_, i) != frames[i]) {
      return false;
    }
  }
  return true;
}

size_t StackTable::Add(std::span<const uint64_t> frames, std::span<const int64_t> values) {
  frames = frames.first(std::min(frames.size(), max_depth_));
  const uint64_t h = hashFrames(frames);
  const size_t mask = index_slots_ - 1;
  size_t at = truncated_at_;  // unless the stack has or gets an entry of its own
  // The index is never more than half full, so a probe always ends at a free slot.
  for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
    const uint32_t found = index_[slot];
    if (found == 0) {
      if (used_ < capacity_) {
        // Entries take the words their stack needs, one after the other.
        const bool wide = !allNarrow(frames);
        at = end_;
        end_ += entryWords(frames.size(), wide);
        ++used_;
        Entry* e = entry(at);
        e->hash = h;
        e->depth = static_cast<uint32_t>(frames.size());
        e->wide = wide ? 1 : 0;
        if (wide) {
          std::copy(frames.begin(), frames.end(), static_cast<uint64_t*>(e->frames(nvalues_)));
        } else {
          auto* narrow = static_cast<uint32_t*>(e->frames(nvalues_));
          for (size_t i = 0; i < frames.size(); ++i) {
            narrow[i] = static_cast<uint32_t>(frames[i]);
          }
        }
        index_[slot] = static_cast<uint32_t>(at + 1);
      }
      break;
    }
    if (matches(found - 1, h, frames)) {
      at = found - 1;
      break;
    }
  }
  if (at == truncated_at_) {
    Entry* t = entry(truncated_at_);
    t->hash = 1;
    t->depth = 1;
    t->wide = 1;
    static_cast<uint64_t*>(t->frames(nvalues_))[0] = kTruncatedFrame;
  }
  AddAt(at, values);
  return at;
}

void StackTable::AddAt(size_t index, std::span<const int64_t> values) {
  int64_t* v = entry(index)->values();
  for (size_t i = 0; i < nvalues_ && i < values.size(); ++i) {
    v[i] += values[i];
  }
}

void StackTable::ForEach(
    const std::function<void(std::span<const uint64_t>, std::span<const int64_t>)>& fn) const {
  // On the stack: the heap profile walks its table with its lock held, where an allocation would
  // be sampled into the same table.
  uint64_t frames[kMaxDepth];
  auto visit = [&](size_t at) {
    Entry* e = entry(at);
    for (size_t i = 0; i < e->depth; ++i) {
      frames[i] = e->frame(nvalues_, i);
    }
    fn(std::span<const uint64_t>(frames, e->depth),
       std::span<const int64_t>(e->values(), nvalues_));
  };
  for (size_t at = 0; at < end_; at += entryWords(entry(at)->depth, entry(at)->wide != 0)) {
    visit(at);
  }
  if (entry(truncated_at_)->hash != 0) {
    visit(truncated_at_);
  }
}

}  // namespace qb::prof
