#include "prof/stack_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "prof/profile.h"

namespace qb::prof {

// One slot's words: hash (0 = free), depth, the values, then max_depth frames.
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
  return h | 1;  // never 0, which marks a free slot
}

}  // namespace

StackTable::StackTable(size_t capacity, size_t max_depth, size_t values_per_entry)
    : capacity_(capacity + 1),  // one more slot for the truncated entry
      max_depth_(max_depth),
      nvalues_(values_per_entry),
      entry_words_(2 + values_per_entry + max_depth),
      // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): see FreeWords
      words_(static_cast<uint64_t*>(std::calloc(capacity_ * entry_words_, sizeof(uint64_t)))) {
  if (!words_) {
    throw std::bad_alloc();
  }
}

void StackTable::FreeWords::operator()(uint64_t* p) const { std::free(p); }

StackTable::~StackTable() = default;

StackTable::Entry* StackTable::entry(size_t i) const {
  return reinterpret_cast<Entry*>(words_.get() + i * entry_words_);
}

size_t StackTable::Add(std::span<const uint64_t> frames, std::span<const int64_t> values) {
  frames = frames.first(std::min(frames.size(), max_depth_));
  const uint64_t h = hashFrames(frames);
  // The last slot is the truncated entry; the others are probed in order from the hash.
  const size_t slots = capacity_ - 1;
  size_t index = slots;
  if (used_ < slots) {
    for (size_t probe = 0; probe < slots; ++probe) {
      size_t i = (h + probe) % slots;
      Entry* e = entry(i);
      if (e->hash == 0) {
        e->hash = h;
        e->depth = frames.size();
        std::copy(frames.begin(), frames.end(), e->frames(nvalues_));
        ++used_;
        index = i;
        break;
      }
      if (e->hash == h && e->depth == frames.size() &&
          std::equal(frames.begin(), frames.end(), e->frames(nvalues_))) {
        index = i;
        break;
      }
    }
  } else {
    // Full: an existing stack still finds its own entry.
    for (size_t probe = 0; probe < slots; ++probe) {
      size_t i = (h + probe) % slots;
      Entry* e = entry(i);
      if (e->hash == h && e->depth == frames.size() &&
          std::equal(frames.begin(), frames.end(), e->frames(nvalues_))) {
        index = i;
        break;
      }
    }
  }
  if (index == slots) {
    Entry* t = entry(slots);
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
  for (size_t i = 0; i < capacity_; ++i) {
    Entry* e = entry(i);
    if (e->hash != 0) {
      fn(std::span<const uint64_t>(e->frames(nvalues_), e->depth),
         std::span<const int64_t>(e->values(), nvalues_));
    }
  }
}

void StackTable::Clear() {
  std::memset(words_.get(), 0, capacity_ * entry_words_ * sizeof(uint64_t));
  used_ = 0;
}

}  // namespace qb::prof
