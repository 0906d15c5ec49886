/*
 * Loads a PEM certificate and key into one OpenSSL context, then runs a handshake, one request and
 * one response on each connection the loopback server hands over. There is no keep-alive: the
 * connection is shut down after its single exchange. Connection handlers and the test share the
 * scripted response and the list of requests, both guarded by one mutex. The context has to be
 * ready before the server starts and must outlive it.
 */
#pragma once
// An HTTPS server on 127.0.0.1 that keeps every request byte for byte (request line, headers in
// their order, the whole body, multipart or not) and answers each with one scripted response.
// The fake HTTP server parses multipart bodies away, which is exactly what an upload test must see.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/test_ca.h"

namespace zorvi::meetings::testing {

class RawTlsRecorder {
 public:
  explicit RawTlsRecorder(const testsupport::TlsIdentity& identity) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
    BIO* key = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, so the local ones are
    // released below whether or not loading worked.
    const bool loaded = x && k && SSL_CTX_use_certificate(ctx_, x) == 1 && SSL_CTX_use_PrivateKey(ctx_, k) == 1;
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
    if (!loaded) throw std::runtime_error("cannot load the TLS identity");
    SSL_CTX_set_alpn_select_cb(ctx_, &RawTlsRecorder::pick_http1, nullptr);

    server_ = std::make_unique<testsupport::LoopbackServer>([this](int fd) { serve(fd); });
  }

  ~RawTlsRecorder() {
    // The server goes first because its callback creates SSL objects from ctx_.
    server_.reset();
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return server_->port(); }

  // The whole answer, head and body, sent to every request from now on.
  void answer_with(std::string response) {
    std::lock_guard lock(mu_);
    response_ = std::move(response);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  static int pick_http1(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    // ALPN wire format: a length byte, 8, then the eight characters of the name. It is static
    // because the selected pointer may point into it after this callback returns.
    static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) exchange(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }

  void exchange(SSL* ssl) {
    std::string raw;
    char buffer[16384];
    std::size_t head_end = std::string::npos;
    std::size_t total = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = raw.find("\r\n\r\n");
        // The body starts 4 bytes after head_end. With head_end at 100 and a Content-Length of 20,
        // reading goes on until 124 bytes are in.
        if (head_end != std::string::npos) total = head_end + 4 + content_length(raw.substr(0, head_end));
      }
      if (head_end != std::string::npos && raw.size() >= total) break;
      int n = SSL_read(ssl, buffer, sizeof buffer);
      // A closed or failed connection ends the reading, and what arrived so far is still recorded.
      if (n <= 0) break;
      raw.append(buffer, static_cast<std::size_t>(n));
    }
    std::string response;
    {
      std::lock_guard lock(mu_);
      // Stored before the answer is sent, so a client that has its response can already find its
      // request in requests().
      requests_.push_back(raw);
      response = response_;
    }
    SSL_write(ssl, response.data(), static_cast<int>(response.size()));
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header line, so X-Content-Length
    // does not match. The pattern is 17 characters long, and stoul skips the space after it and
    // stops at the line end.
    std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + 17));
  }

  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mu_;
  // Sent until answer_with() is first called.
  std::string response_ = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::vector<std::string> requests_;
  std::unique_ptr<testsupport::LoopbackServer> server_;  // started once the context is loaded
};

}  // namespace zorvi::meetings::testing
