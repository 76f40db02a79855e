#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace qb::xnet {

// What a PEM text's unreadable blocks do to the rest.
enum class BrokenBlocks {
  // Passed over; the other certificates stay trusted (roots given by the operator or built in).
  kSkip,
  // Void the whole text, as OpenSSL's own loading of the system bundle file does.
  kVoidAll,
};

// The certificates of a PEM text, indexed by the hash of their subject name (the hash a hashed
// certificate directory names its files by). Building it decodes each block once to read its
// subject; a certificate is parsed in full only when a chain being verified asks for its subject,
// so a store holds the handful of roots the servers we talk to need, not the whole bundle (a full
// parse of a public bundle costs tens of milliseconds and most of a MiB kept for good).
// Immutable apart from which entries were parsed; used by the store's verification on the loop
// thread.
class RootIndex {
 public:
  // Indexes text in place; it must outlive the index (the bundle compiled into the program).
  static std::unique_ptr<RootIndex> FromStatic(std::string_view text, BrokenBlocks broken);
  // Keeps text for the index's life.
  static std::unique_ptr<RootIndex> FromText(std::string text, BrokenBlocks broken);
  // Maps the file read-only and indexes it; null when it cannot be read. The mapping keeps the
  // file's content of this moment even if it is replaced later, as a parse at start-up would.
  static std::unique_ptr<RootIndex> FromFile(const char* path, BrokenBlocks broken);
  ~RootIndex();
  RootIndex(const RootIndex&) = delete;
  RootIndex& operator=(const RootIndex&) = delete;

  // The certificates found.
  size_t size() const { return entries_.size(); }

  // Adds to store every certificate of the index whose subject is name and that was not added
  // before. Returns how many were added.
  int AddMatching(X509_STORE* store, const X509_NAME* name);

 private:
  struct Entry {
    uint32_t hash;
    uint32_t offset;
    uint32_t length;
    bool trusted_form;  // a "TRUSTED CERTIFICATE" block, which carries trust settings
    bool added;
  };
  RootIndex() = default;
  void build(BrokenBlocks broken);

  std::string owned_;
  void* map_ = nullptr;
  size_t map_size_ = 0;
  std::string_view text_;
  std::vector<Entry> entries_;  // sorted by hash
};

// Makes index a lookup of store: a certificate the store does not hold yet is looked for there
// by subject. The store owns the index from then on. False when OpenSSL cannot add the lookup.
bool AddIndexLookup(X509_STORE* store, std::unique_ptr<RootIndex> index);

}  // namespace qb::xnet
