#include "xnet/root_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace qb::xnet {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

// The subject name's DER inside a certificate's DER, found by walking the outer structure
// (certificate, to-be-signed part, optional version, serial, algorithm, issuer, validity,
// subject) without decoding anything else: decoding the public key is the costly part of a
// parse, and the index never needs it.
bool findSubject(const unsigned char* der, long size, const unsigned char** subject,
                 long* subject_size) {
  const unsigned char* p = der;
  long len = 0;
  int tag = 0;
  int cls = 0;
  auto enter = [&](const unsigned char* end) {
    int r = ASN1_get_object(&p, &len, &tag, &cls, end - p);
    return (r & 0x80) == 0 && r != 0x21 && tag == V_ASN1_SEQUENCE && cls == V_ASN1_UNIVERSAL;
  };
  if (!enter(der + size)) {
    return false;
  }
  const unsigned char* cert_end = p + len;
  if (!enter(cert_end)) {
    return false;
  }
  const unsigned char* tbs_end = p + len;
  // Version (optional, [0]), serial, signature algorithm, issuer, validity, then the subject.
  for (int field = 0; field < 6; ++field) {
    const unsigned char* start = p;
    int r = ASN1_get_object(&p, &len, &tag, &cls, tbs_end - p);
    if ((r & 0x80) != 0 || r == 0x21) {
      return false;
    }
    if (field == 0 && !(cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0)) {
      p = start;  // no version field: this is the serial
      continue;
    }
    if (field == 5) {
      *subject = start;
      *subject_size = (p - start) + len;
      return tag == V_ASN1_SEQUENCE;
    }
    p += len;
  }
  return false;
}

bool subjectHash(const unsigned char* der, long size, uint32_t* hash) {
  const unsigned char* subject = nullptr;
  long subject_size = 0;
  if (!findSubject(der, size, &subject, &subject_size)) {
    return false;
  }
  X509_NAME* name = d2i_X509_NAME(nullptr, &subject, subject_size);
  if (name == nullptr) {
    return false;
  }
  int ok = 0;
  unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  X509_NAME_free(name);
  *hash = static_cast<uint32_t>(h);
  return ok == 1;
}

uint32_t nameHash(const X509_NAME* name, bool* ok) {
  int done = 0;
  unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &done);
  *ok = done == 1;
  return static_cast<uint32_t>(h);
}

bool isCertificateLabel(std::string_view label, bool* trusted_form) {
  *trusted_form = label == PEM_STRING_X509_TRUSTED;
  return label == PEM_STRING_X509 || label == PEM_STRING_X509_OLD;
}

int lookupBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* ret) {
  auto* index = static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || index == nullptr || store == nullptr ||
      index->AddMatching(store, name) == 0) {
    return 0;
  }
  // The store holds the certificate now. As OpenSSL's directory lookup does, hand back the
  // store's object without a reference of our own: the caller takes one.
  if (X509_STORE_lock(store) != 1) {
    return 0;
  }
  X509_OBJECT* held =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
  X509_STORE_unlock(store);
  if (cert == nullptr || X509_OBJECT_set1_X509(ret, cert) != 1) {
    return 0;
  }
  X509_free(cert);
  return 1;
}

void freeIndex(X509_LOOKUP* lookup) {
  delete static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* indexMethod() {
  // One method for the process; OpenSSL keeps a pointer to it in every store that uses it.
  static X509_LOOKUP_METHOD* const kMethod = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("qb root index");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, lookupBySubject);
      X509_LOOKUP_meth_set_free(m, freeIndex);
    }
    return m;
  }();
  return kMethod;
}

}  // namespace

std::unique_ptr<RootIndex> RootIndex::FromStatic(std::string_view text, BrokenBlocks broken) {
  std::unique_ptr<RootIndex> index(new RootIndex());
  index->text_ = text;
  index->build(broken);
  return index;
}

std::unique_ptr<RootIndex> RootIndex::FromText(std::string text, BrokenBlocks broken) {
  std::unique_ptr<RootIndex> index(new RootIndex());
  index->owned_ = std::move(text);
  index->text_ = index->owned_;
  index->build(broken);
  return index;
}

std::unique_ptr<RootIndex> RootIndex::FromFile(const char* path, BrokenBlocks broken) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > UINT32_MAX) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<RootIndex> index(new RootIndex());
  if (st.st_size > 0) {
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      ::close(fd);
      return nullptr;
    }
    index->map_ = map;
    index->map_size_ = static_cast<size_t>(st.st_size);
    index->text_ = std::string_view(static_cast<const char*>(map), index->map_size_);
  }
  ::close(fd);
  index->build(broken);
  if (index->map_ != nullptr) {
    // Indexing touched every page; a lookup brings back only the few it reads.
    ::madvise(index->map_, index->map_size_, MADV_DONTNEED);
  }
  return index;
}

RootIndex::~RootIndex() {
  if (map_ != nullptr) {
    ::munmap(map_, map_size_);
  }
}

void RootIndex::build(BrokenBlocks broken) {
  if (text_.size() > UINT32_MAX) {
    return;
  }
  for (size_t at = text_.find(kBegin); at != std::string_view::npos;
       at = text_.find(kBegin, at + 1)) {
    size_t label_at = at + kBegin.size();
    size_t label_end = text_.find(kDashes, label_at);
    if (label_end == std::string_view::npos) {
      break;
    }
    std::string_view label = text_.substr(label_at, label_end - label_at);
    std::string end_line = std::string("-----END ").append(label).append(kDashes);
    size_t end_at = text_.find(end_line, label_end);
    if (end_at == std::string_view::npos) {
      break;
    }
    size_t block_end = end_at + end_line.size();
    // Decoded by OpenSSL's own PEM reader, so what counts as a readable block stays its call.
    BIO* bio = BIO_new_mem_buf(text_.data() + at, static_cast<int>(block_end - at));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long der_size = 0;
    bool read = bio != nullptr && PEM_read_bio(bio, &name, &header, &der, &der_size) == 1;
    BIO_free(bio);
    bool trusted_form = false;
    bool wanted = read && isCertificateLabel(name, &trusted_form);
    // A block of another kind (a key, a list of revoked certificates) is passed over; OpenSSL's
    // loading of the system file reads "TRUSTED CERTIFICATE" blocks too, a roots text does not.
    if (read && trusted_form && broken == BrokenBlocks::kVoidAll) {
      wanted = true;
    }
    uint32_t hash = 0;
    bool ok = read && (!wanted || subjectHash(der, der_size, &hash));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (!ok) {
      if (broken == BrokenBlocks::kVoidAll) {
        entries_.clear();
        break;
      }
    } else if (wanted) {
      entries_.push_back(Entry{hash, static_cast<uint32_t>(at),
                               static_cast<uint32_t>(block_end - at), trusted_form, false});
    }
    at = block_end - 1;
  }
  ERR_clear_error();
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  entries_.shrink_to_fit();
}

int RootIndex::AddMatching(X509_STORE* store, const X509_NAME* name) {
  bool ok = false;
  uint32_t hash = nameHash(name, &ok);
  if (!ok) {
    return 0;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), hash,
                             [](const Entry& e, uint32_t h) { return e.hash < h; });
  int added = 0;
  for (; it != entries_.end() && it->hash == hash; ++it) {
    if (it->added) {
      continue;
    }
    BIO* bio = BIO_new_mem_buf(text_.data() + it->offset, static_cast<int>(it->length));
    X509* cert = bio == nullptr     ? nullptr
                 : it->trusted_form ? PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr)
                                    : PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Another subject with the same hash stays in the index for its own lookup.
    if (cert != nullptr && X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 &&
        X509_STORE_add_cert(store, cert) == 1) {
      it->added = true;
      ++added;
    }
    X509_free(cert);
  }
  ERR_clear_error();
  return added;
}

bool AddIndexLookup(X509_STORE* store, std::unique_ptr<RootIndex> index) {
  X509_LOOKUP_METHOD* method = indexMethod();
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  // A store has one lookup per method; a second index would replace the first unnoticed.
  if (lookup == nullptr || X509_LOOKUP_get_method_data(lookup) != nullptr) {
    return false;
  }
  X509_LOOKUP_set_method_data(lookup, index.release());
  return true;
}

}  // namespace qb::xnet
