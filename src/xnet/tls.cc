#include "xnet/tls.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/cryptoerr_legacy.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/sslerr_legacy.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/format/format.h"
#include "xnet/deadline.h"
#include "xnet/root_index.h"
#include "xnet/system_roots.h"

namespace qb::xnet {

// The context and, for resumption, the newest session each server gave us, by server name. A
// resumed handshake saves the server's signature and our chain check: a check-in a minute over a
// fresh connection costs a fraction of a full handshake. Loop thread only, like the connections.
struct TlsConfig::Impl {
  SSL_CTX* ctx = nullptr;
  std::map<std::string, SSL_SESSION*, std::less<>> sessions;
  ~Impl() {
    for (auto& [name, session] : sessions) {
      SSL_SESSION_free(session);
    }
    SSL_CTX_free(ctx);
  }
};

namespace {

// Our own ex-data slots (never slot 0, which other OpenSSL users take for themselves): the
// context's Impl and the connection's session key.
int ctxSlot() {
  static const int kSlot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return kSlot;
}
int sslSlot() {
  static const int kSlot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return kSlot;
}

// OpenSSL hands over each new session (TLS 1.3 tickets arrive after the handshake, during a
// read); we keep the newest per server and own it from here.
int keepSession(SSL* ssl, SSL_SESSION* session) {
  auto* impl = static_cast<TlsConfig::Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxSlot()));
  auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, sslSlot()));
  if (impl == nullptr || key == nullptr || SSL_SESSION_is_resumable(session) != 1) {
    return 0;
  }
  auto [it, inserted] = impl->sessions.try_emplace(*key, session);
  if (!inserted) {
    SSL_SESSION_free(it->second);
    it->second = session;
  }
  return 1;
}

// OpenSSL fills a table with the text of every error it knows the first time anything touches
// its error queue, about 1,700 entries and 80 KiB of heap kept for the process's life, to word
// the odd failed handshake. So that table is not made at start-up (this runs before main, ahead
// of any use of OpenSSL), and the texts are loaded the first time an error is worded.
[[maybe_unused]] const bool kErrorTextsDeferred =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr) == 1 &&
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS, nullptr) == 1;

// The same texts start-up would have loaded, library by library: the deferred load cannot go
// through OpenSSL's own once-only loader, which the deferral has spent. These are the loaders
// OpenSSL keeps for programs written for its older releases.
void loadErrorTexts() {
  static const bool kLoaded = [] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    for (int (*load)() :
         {ERR_load_ERR_strings,    ERR_load_ASN1_strings,       ERR_load_ASYNC_strings,
          ERR_load_BIO_strings,    ERR_load_BN_strings,         ERR_load_BUF_strings,
          ERR_load_CMS_strings,    ERR_load_COMP_strings,       ERR_load_CONF_strings,
          ERR_load_CRYPTO_strings, ERR_load_CT_strings,         ERR_load_DH_strings,
          ERR_load_DSA_strings,    ERR_load_EC_strings,         ERR_load_ENGINE_strings,
          ERR_load_EVP_strings,    ERR_load_KDF_strings,        ERR_load_OBJ_strings,
          ERR_load_OCSP_strings,   ERR_load_OSSL_STORE_strings, ERR_load_PEM_strings,
          ERR_load_PKCS12_strings, ERR_load_PKCS7_strings,      ERR_load_RAND_strings,
          ERR_load_RSA_strings,    ERR_load_TS_strings,         ERR_load_UI_strings,
          ERR_load_X509V3_strings, ERR_load_X509_strings,       ERR_load_SSL_strings}) {
      (void)load();
    }
#pragma GCC diagnostic pop
    return true;
  }();
  (void)kLoaded;
}

// The most recent OpenSSL error on this thread, or fallback when the queue is empty.
std::string opensslError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) {
    return std::string(fallback);
  }
  loadErrorTexts();
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : std::string(fallback);
}

// A store that finds the roots of text by subject, parsing one only when a chain needs it.
Result<X509_STORE*> storeFromPem(std::unique_ptr<RootIndex> index) {
  // Blocks that do not parse are passed over: one bad certificate must not void the others.
  if (index->size() == 0) {
    return Fail("tls: no certificate found in the trusted roots");
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr || !AddIndexLookup(store, std::move(index))) {
    X509_STORE_free(store);
    return Fail("tls: " + opensslError("cannot create a certificate store"));
  }
  return store;
}

// The system's roots as found in the places distributions keep them: the bundle file indexed
// instead of parsed whole (its roots are those of the file, taken when a chain asks for them),
// and the hashed directory beside it through OpenSSL's own lookup, which reads a certificate
// only when a chain needs it. No store-URI lookup: OpenSSL's default one names the same hashed
// directory and lists it whole at every miss (each intermediate, which no root store holds).
Status useFoundRoots(X509_STORE* store) {
  Result<SystemRoots> found = FindSystemRoots();
  if (!found) {
    return Fail(found.error());
  }
  if (found->bundle && !AddIndexLookup(store, std::move(found->bundle))) {
    return Fail("tls: cannot load the system's trusted roots: " + opensslError("unknown error"));
  }
  if (!found->hashed_dir.empty()) {
    X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (dir == nullptr ||
        X509_LOOKUP_add_dir(dir, found->hashed_dir.c_str(), X509_FILETYPE_PEM) != 1) {
      return Fail("tls: cannot load the system's trusted roots: " + opensslError("unknown error"));
    }
  }
  ERR_clear_error();
  return Ok();
}

// With SSL_CERT_FILE or SSL_CERT_DIR set, the lookups OpenSSL's default verify paths set up, in
// the same order (the bundle file, the hashed directories, the default store URI), with the
// variables read the way OpenSSL reads them and the file indexed as above. Otherwise the places
// distributions use, for a static program whose compiled-in default exists on Debian only.
Status useSystemRoots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const char* file = secure_getenv(X509_get_default_cert_file_env());
  if (file == nullptr && secure_getenv(X509_get_default_cert_dir_env()) == nullptr) {
    return useFoundRoots(store);
  }
  if (file == nullptr) {
    file = X509_get_default_cert_file();
  }
  // A file that cannot be read adds nothing; one with a broken block adds nothing either, as
  // OpenSSL's own loading of it would.
  if (auto index = RootIndex::FromFile(file, BrokenBlocks::kVoidAll)) {
    if (!AddIndexLookup(store, std::move(index))) {
      return Fail("tls: cannot load the system's trusted roots: " + opensslError("unknown error"));
    }
  }
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  if (dir == nullptr || uri == nullptr) {
    return Fail("tls: cannot load the system's trusted roots: " + opensslError("unknown error"));
  }
  X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  X509_LOOKUP_add_store_ex(uri, nullptr, nullptr, nullptr);
  ERR_clear_error();
  return Ok();
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

// TLS over any Conn. OpenSSL works on two memory buffers; this class moves bytes between them
// and the inner stream, so the same code runs over TCP, a proxy tunnel or another TLS stream.
// One read and one write at a time, never both at once: HTTP/1.1 alternates them.
class TlsConn final : public Conn {
 public:
  TlsConn(std::unique_ptr<Conn> inner, std::shared_ptr<const TlsConfig> config, SSL* ssl,
          std::string session_key)
      : inner_(std::move(inner)),
        config_(std::move(config)),
        ssl_(ssl),
        session_key_(std::move(session_key)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // A memory BIO reports "retry" when empty instead of end of file.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_ex_data(ssl_, sslSlot(), &session_key_);
  }
  ~TlsConn() override { SSL_free(ssl_); }

  Task<Status> Handshake(std::string server_name) {
    for (;;) {
      ERR_clear_error();
      int rc = SSL_do_handshake(ssl_);
      int err = SSL_get_error(ssl_, rc);
      // Alerts go out even when the handshake failed, so the server learns why.
      Status sent = co_await flush();
      if (rc == 1) {
        co_return sent;
      }
      if (err == SSL_ERROR_WANT_READ && sent) {
        auto more = co_await fill();
        if (!more) {
          co_return Fail(more.error().Prefixed("tls: handshake: "));
        }
        if (!*more) {
          co_return Fail("tls: handshake: connection closed by " + server_name);
        }
        continue;
      }
      if (!sent) {
        co_return Fail(sent.error().Prefixed("tls: handshake: "));
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        co_return Fail("tls: failed to verify certificate for " + server_name + ": " +
                       X509_verify_cert_error_string(verify));
      }
      co_return Fail("tls: handshake with " + server_name +
                     " failed: " + opensslError("error " + std::to_string(err)));
    }
  }

  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    int want = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
    // With nothing received that is not yet read, a read can only ask for more: wait for the
    // peer first. Tried anyway, OpenSSL takes a record buffer (about 18 KiB, a mapping of its own
    // once released buffers are on) and gives it back, for every answer awaited.
    bool try_read = !nothingReceived();
    for (;;) {
      if (try_read) {
        ERR_clear_error();
        int rc = SSL_read(ssl_, buf.data(), want);
        int err = SSL_get_error(ssl_, rc);
        // A read may have produced records to send (a key update answer, an alert).
        Status sent = co_await flush();
        if (rc > 0) {
          co_return static_cast<size_t>(rc);
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
          ended_ = true;
          co_return size_t{0};
        }
        if (!sent) {
          co_return Fail(sent.error());
        }
        if (err != SSL_ERROR_WANT_READ) {
          co_return Fail("tls: read: " + opensslError("error " + std::to_string(err)));
        }
      }
      try_read = true;
      auto more = co_await fill();
      if (!more) {
        co_return Fail(more.error());
      }
      if (!*more) {
        // The peer closed TCP without close_notify. Many servers and load balancers end an
        // answer that runs to the close this way, so at a record boundary it is the end of
        // the stream, as a FIN is over plain TCP: what reads it (HTTP) still refuses a body
        // short of its length or its last chunk. Part of a record held back means bytes were
        // lost for certain.
        if (SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(in_) > 0) {
          co_return Fail("tls: unexpected EOF");
        }
        ended_ = true;
        co_return size_t{0};
      }
    }
  }

  Task<Status> WriteAll(std::span<const char> data) override {
    size_t done = 0;
    while (done < data.size()) {
      int chunk = static_cast<int>(std::min<size_t>(data.size() - done, INT_MAX));
      ERR_clear_error();
      int rc = SSL_write(ssl_, data.data() + done, chunk);
      int err = SSL_get_error(ssl_, rc);
      Status sent = co_await flush();
      if (!sent) {
        co_return sent;
      }
      if (rc > 0) {
        done += static_cast<size_t>(rc);
        continue;
      }
      if (err == SSL_ERROR_WANT_READ) {
        auto more = co_await fill();
        if (!more) {
          co_return Fail(more.error());
        }
        if (!*more) {
          co_return Fail("tls: unexpected EOF");
        }
        continue;
      }
      co_return Fail("tls: write: " + opensslError("error " + std::to_string(err)));
    }
    co_return Ok();
  }

  void Close() override { inner_->Close(); }

  Task<void> Shutdown() override {
    ERR_clear_error();
    // Our close_notify only; the peer's answer is not awaited (a kept connection is idle, and
    // OpenSSL marks the session resumable once ours is sent).
    if (SSL_is_init_finished(ssl_) == 1 && SSL_shutdown(ssl_) >= 0) {
      (void)co_await flush();
    }
    ERR_clear_error();
    co_await inner_->Shutdown();
  }

  bool Reusable() const override {
    return !ended_ && SSL_pending(ssl_) == 0 && BIO_ctrl_pending(in_) == 0 && inner_->Reusable();
  }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

  Conn& inner() { return *inner_; }

 private:
  // No bytes from the peer wait in OpenSSL or in its incoming buffer, and the peer has not ended
  // its side: only the peer can give a read something to return.
  bool nothingReceived() const {
    return SSL_has_pending(ssl_) == 0 && BIO_ctrl_pending(in_) == 0 &&
           (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0 && SSL_is_init_finished(ssl_) == 1;
  }

  // Sends what OpenSSL has written into the outgoing buffer.
  Task<Status> flush() {
    while (BIO_ctrl_pending(out_) > 0) {
      int n = BIO_read(out_, buf_.data(), static_cast<int>(buf_.size()));
      if (n <= 0) {
        break;
      }
      Status st = co_await inner_->WriteAll(std::span<const char>(buf_.data(), n));
      if (!st) {
        co_return st;
      }
    }
    co_return Ok();
  }

  // Feeds OpenSSL what the peer sent; false at the end of the stream.
  Task<Result<bool>> fill() {
    auto n = co_await inner_->ReadSome(std::span<char>(buf_.data(), buf_.size()));
    if (!n) {
      co_return Fail(n.error());
    }
    if (*n == 0) {
      co_return false;
    }
    BIO_write(in_, buf_.data(), static_cast<int>(*n));
    co_return true;
  }

  std::unique_ptr<Conn> inner_;
  std::shared_ptr<const TlsConfig> config_;
  SSL* ssl_;
  std::string session_key_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  // The peer's stream has ended, with or without close_notify.
  bool ended_ = false;
  std::array<char, size_t{16} * 1024> buf_{};
};

}  // namespace

TlsConfig::TlsConfig(std::unique_ptr<Impl> impl, TlsVerify verify)
    : impl_(std::move(impl)), verify_(verify) {}
TlsConfig::~TlsConfig() = default;

Result<std::shared_ptr<const TlsConfig>> TlsConfig::Make(TlsOptions options) {
  return make(std::move(options), {});
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::MakeWithLastingRoots(std::string_view pem,
                                                                         TlsVerify verify) {
  TlsOptions options;
  options.verify = verify;
  return make(std::move(options), pem);
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::make(TlsOptions options,
                                                         std::string_view lasting_root_pem) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (impl->ctx == nullptr) {
    return Fail("tls: " + opensslError("cannot create a context"));
  }
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(impl->ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_ex_data(impl->ctx, ctxSlot(), impl.get());
  SSL_CTX_set_session_cache_mode(impl->ctx,
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(impl->ctx, keepSession);
  if (options.verify == TlsVerify::kVerify) {
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_NONE, nullptr);
  }
  // Without verification nothing is checked against the system's roots: parsing its bundle
  // would only cost start-up time and some hundreds of KiB kept for the process's life.
  if (options.root_pem || !lasting_root_pem.empty()) {
    auto store = storeFromPem(
        options.root_pem ? RootIndex::FromText(std::move(*options.root_pem), BrokenBlocks::kSkip)
                         : RootIndex::FromStatic(lasting_root_pem, BrokenBlocks::kSkip));
    if (!store) {
      return Fail(store.error());
    }
    SSL_CTX_set_cert_store(impl->ctx, *store);
  } else if (options.verify == TlsVerify::kVerify) {
    Status system = useSystemRoots(impl->ctx);
    if (!system) {
      return Fail(system.error());
    }
  }
  return std::shared_ptr<const TlsConfig>(new TlsConfig(std::move(impl), options.verify));
}

Task<Result<std::unique_ptr<Conn>>> TlsClient(std::unique_ptr<Conn> conn,
                                              std::shared_ptr<const TlsConfig> config,
                                              std::string server_name,
                                              std::chrono::nanoseconds handshake_timeout) {
  SSL* ssl = SSL_new(config->impl().ctx);
  if (ssl == nullptr) {
    co_return Fail("tls: " + opensslError("cannot create a connection"));
  }
  // A zone names an interface of this host (RFC 6874) and means nothing to the server: no
  // certificate holds one, and OpenSSL refuses an address written with it.
  if (size_t zone = server_name.find('%');
      zone != std::string::npos && isIpLiteral(server_name.substr(0, zone))) {
    server_name.resize(zone);
  }
  bool ip = isIpLiteral(server_name);
  if (!ip && !server_name.empty()) {
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
  }
  if (config->verify() == TlsVerify::kVerify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str())
                : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
    if (ok != 1) {
      SSL_free(ssl);
      co_return Fail("tls: invalid server name " + server_name);
    }
  }
  SSL_set_connect_state(ssl);
  // A session is offered once: TLS 1.3 tickets are single-use, and the server sends new ones.
  auto& sessions = const_cast<TlsConfig::Impl&>(config->impl()).sessions;
  if (auto kept = sessions.find(server_name); kept != sessions.end()) {
    SSL_set_session(ssl, kept->second);
    SSL_SESSION_free(kept->second);
    sessions.erase(kept);
  }
  auto tls = std::make_unique<TlsConn>(std::move(conn), config, ssl, server_name);

  Deadline deadline(handshake_timeout);
  deadline.Watch(&tls->inner());
  Status st = co_await tls->Handshake(server_name);
  deadline.Release();
  if (deadline.Expired()) {
    co_return Fail(
        "tls: handshake timed out after " + core::format::FormatDuration(handshake_timeout),
        ErrorKind::kTimeout);
  }
  if (!st) {
    co_return Fail(st.error());
  }
  std::unique_ptr<Conn> out = std::move(tls);
  co_return out;
}

}  // namespace qb::xnet
