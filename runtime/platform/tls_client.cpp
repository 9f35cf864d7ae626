#include "runtime/platform/tls_client.h"

#include <openssl/bio.h>

#include <algorithm>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace PlatformTls {
namespace {

// One client context per process, never freed: sessions may outlive any owner.
SSL_CTX* ClientContext() {
  static SSL_CTX* context = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return c;
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    return c;
  }();
  return context;
}

}  // namespace

struct ClientSession::State {
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl
  ~State() {
    if (ssl) SSL_free(ssl);
  }
};

ClientSession::ClientSession() = default;
ClientSession::~ClientSession() = default;

bool ClientSession::Start(const std::string& hostName) {
  SSL_CTX* context = ClientContext();
  if (!context) return false;
  auto state = std::make_unique<State>();
  state->ssl = SSL_new(context);
  if (!state->ssl) return false;
  state->in = BIO_new(BIO_s_mem());
  state->out = BIO_new(BIO_s_mem());
  if (!state->in || !state->out) {
    BIO_free(state->in);
    BIO_free(state->out);
    return false;
  }
  BIO_set_mem_eof_return(state->in, -1);
  SSL_set_bio(state->ssl, state->in, state->out);
  SSL_set_connect_state(state->ssl);
  if (!SSL_set_tlsext_host_name(state->ssl, hostName.c_str()) || !SSL_set1_host(state->ssl, hostName.c_str()))
    return false;
  state_ = std::move(state);
  return true;
}

void ClientSession::Drain(std::vector<uint8_t>& output) {
  uint8_t chunk[16384];
  for (int n; (n = BIO_read(state_->out, chunk, sizeof chunk)) > 0;) output.insert(output.end(), chunk, chunk + n);
}

Status ClientSession::Handshake(const uint8_t* input, size_t length, std::vector<uint8_t>& output) {
  if (!state_) return Status::Failed;
  if (length) BIO_write(state_->in, input, int(length));
  ERR_clear_error();
  const int r = SSL_do_handshake(state_->ssl);
  Drain(output);
  if (r == 1) return Status::Ok;
  const int error = SSL_get_error(state_->ssl, r);
  if (error == SSL_ERROR_WANT_READ) return Status::NeedInput;
  const long verify = SSL_get_verify_result(state_->ssl);
  lastError_ = verify != X509_V_OK ? int(verify) : int(ERR_peek_last_error() & 0xFFFFFF);
  return verify == X509_V_ERR_HOSTNAME_MISMATCH ? Status::WrongName : Status::Failed;
}

Status ClientSession::Decrypt(const uint8_t* input, size_t length, std::vector<uint8_t>& plaintext) {
  if (!state_) return Status::Failed;
  if (length) BIO_write(state_->in, input, int(length));
  uint8_t chunk[16384];
  bool any = false;
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(state_->ssl, chunk, sizeof chunk);
    if (n > 0) {
      plaintext.insert(plaintext.end(), chunk, chunk + n);
      any = true;
      continue;
    }
    const int error = SSL_get_error(state_->ssl, n);
    if (error == SSL_ERROR_WANT_READ) return any ? Status::Ok : Status::NeedInput;
    if (error == SSL_ERROR_ZERO_RETURN) return any ? Status::Ok : Status::Closed;
    lastError_ = int(ERR_peek_last_error() & 0xFFFFFF);
    return any ? Status::Ok : Status::Failed;
  }
}

bool ClientSession::Encrypt(const uint8_t* data, size_t length, std::vector<uint8_t>& output) {
  if (!state_) return false;
  size_t done = 0;
  while (done < length) {
    const size_t piece = std::min<size_t>(length - done, 16384);
    ERR_clear_error();
    const int n = SSL_write(state_->ssl, data + done, int(piece));
    if (n <= 0) {
      lastError_ = int(ERR_peek_last_error() & 0xFFFFFF);
      Drain(output);
      return false;
    }
    done += size_t(n);
    Drain(output);
  }
  return true;
}

}  // namespace PlatformTls
