#pragma once

// A reader of the profile message, just enough for tests to check what the writer wrote.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qb::prof::testing {

// The fields of one message: varints by field number, and length-delimited values as bytes.
struct Fields {
  std::map<int, std::vector<uint64_t>> varints;
  std::map<int, std::vector<std::string>> bytes;
  bool ok = true;
};

inline bool readVarint(std::string_view& in, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    *v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      return true;
    }
  }
  return false;
}

inline Fields Decode(std::string_view in) {
  Fields f;
  while (!in.empty()) {
    uint64_t key = 0;
    if (!readVarint(in, &key)) {
      f.ok = false;
      return f;
    }
    const int field = static_cast<int>(key >> 3);
    if ((key & 7) == 0) {
      uint64_t v = 0;
      f.ok = f.ok && readVarint(in, &v);
      f.varints[field].push_back(v);
    } else if ((key & 7) == 2) {
      uint64_t len = 0;
      if (!readVarint(in, &len) || len > in.size()) {
        f.ok = false;
        return f;
      }
      f.bytes[field].emplace_back(in.substr(0, len));
      in.remove_prefix(len);
    } else {
      f.ok = false;
      return f;
    }
  }
  return f;
}

inline std::vector<uint64_t> Packed(std::string_view in) {
  std::vector<uint64_t> out;
  uint64_t v = 0;
  while (!in.empty() && readVarint(in, &v)) {
    out.push_back(v);
  }
  return out;
}

}  // namespace qb::prof::testing
