// Our definitions of the OpenSSL functions that asio's TLS stream and websocket.cpp call, each
// forwarding to the system's libssl.so.3 (and the libcrypto it brings), which is opened on
// first use. The definitions are hidden, so that neither the loaded library's own calls nor
// libcurl's can ever bind to them. The declarations come from OpenSSL's headers: a signature
// that differs from them does not compile, and a function used but missing here does not link.
#include "net/tls_shim.hpp"

#include "platform.hpp"

#if !QUARN_PLATFORM_OPENS_LIBSSL

// No system libssl to open there: the static library is linked instead.
namespace quarn::net {
std::expected<void, std::string> load_tls_library() { return {}; }
}  // namespace quarn::net

#else

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <type_traits>
#include <mutex>

static_assert(OPENSSL_VERSION_MAJOR == 3, "the shim opens libssl.so.3: build against OpenSSL 3's headers");

// (return type, name, parameters, arguments)
#define QUARN_TLS_FUNCTIONS(X)                                                                                  \
    X(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))                        \
    X(size_t, BIO_ctrl_pending, (BIO * b), (b))                                                              \
    X(int, BIO_free, (BIO * b), (b))                                                                         \
    X(int, BIO_new_bio_pair, (BIO * *b1, size_t w1, BIO** b2, size_t w2), (b1, w1, b2, w2))                  \
    X(int, BIO_read, (BIO * b, void* data, int len), (b, data, len))                                         \
    X(int, BIO_write, (BIO * b, const void* data, int len), (b, data, len))                                  \
    X(void, ERR_clear_error, (void), ())                                                                     \
    X(unsigned long, ERR_get_error, (void), ())                                                              \
    X(const char*, ERR_reason_error_string, (unsigned long e), (e))                                          \
    X(long, SSL_CTX_ctrl, (SSL_CTX * c, int cmd, long larg, void* parg), (c, cmd, larg, parg))               \
    X(void, SSL_CTX_free, (SSL_CTX * c), (c))                                                                \
    X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * c), (c))                                     \
    X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* c, int i), (c, i))                                         \
    X(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* c), (c))                                   \
    X(int, SSL_CTX_load_verify_locations, (SSL_CTX * c, const char* file, const char* path), (c, file, path)) \
    X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* m), (m))                                                     \
    X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * c, void* u), (c, u))                          \
    X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * c), (c))                                             \
    X(int, SSL_CTX_set_ex_data, (SSL_CTX * c, int i, void* d), (c, i, d))                                    \
    X(uint64_t, SSL_CTX_set_options, (SSL_CTX * c, uint64_t op), (c, op))                                    \
    X(void, SSL_CTX_set_verify, (SSL_CTX * c, int mode, SSL_verify_cb cb), (c, mode, cb))                    \
    X(int, SSL_accept, (SSL * s), (s))                                                                       \
    X(int, SSL_connect, (SSL * s), (s))                                                                      \
    X(long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg))                       \
    X(void, SSL_free, (SSL * s), (s))                                                                        \
    X(X509_VERIFY_PARAM*, SSL_get0_param, (SSL * s), (s))                                                    \
    X(int, SSL_get_error, (const SSL* s, int rc), (s, rc))                                                   \
    X(void*, SSL_get_ex_data, (const SSL* s, int i), (s, i))                                                 \
    X(int, SSL_get_shutdown, (const SSL* s), (s))                                                            \
    X(long, SSL_get_verify_result, (const SSL* s), (s))                                                      \
    X(SSL*, SSL_new, (SSL_CTX * c), (c))                                                                     \
    X(int, SSL_read, (SSL * s, void* buf, int n), (s, buf, n))                                               \
    X(void, SSL_set_bio, (SSL * s, BIO* r, BIO* w), (s, r, w))                                               \
    X(int, SSL_set_ex_data, (SSL * s, int i, void* d), (s, i, d))                                            \
    X(int, SSL_shutdown, (SSL * s), (s))                                                                     \
    X(int, SSL_write, (SSL * s, const void* buf, int n), (s, buf, n))                                        \
    X(const SSL_METHOD*, TLS_client_method, (void), ())                                                      \
    X(const SSL_METHOD*, TLS_method, (void), ())                                                             \
    X(const SSL_METHOD*, TLS_server_method, (void), ())                                                      \
    X(int, X509_VERIFY_PARAM_set1_host, (X509_VERIFY_PARAM * p, const char* name, size_t len), (p, name, len)) \
    X(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * p, const char* ip), (p, ip))                  \
    X(void, X509_VERIFY_PARAM_set_hostflags, (X509_VERIFY_PARAM * p, unsigned flags), (p, flags))            \
    X(const char*, X509_verify_cert_error_string, (long n), (n))

namespace quarn::net {
namespace {

constexpr const char* kLibrary = "libssl.so.3";
constexpr const char* kPrefix = "cannot load the TLS library: ";

struct TlsApi {
#define QUARN_TLS_FIELD(ret, name, params, args) decltype(&::name) name = nullptr;
    QUARN_TLS_FUNCTIONS(QUARN_TLS_FIELD)
#undef QUARN_TLS_FIELD
};

TlsApi api;
// Set once every entry of `api` is bound; the forwarders read nothing of `api` before.
std::atomic<bool> ready{false};

std::string loader_reason(const char* fallback) {
    const char* why = dlerror();
    return why != nullptr ? std::string(why) : std::string(fallback);
}

std::expected<void, std::string> load() {
    // Lazily, as libcurl is (src/net/curl_shim.cpp), which has most often loaded it already.
    void* h = dlopen(kLibrary, RTLD_LAZY | RTLD_LOCAL);
    if (h == nullptr) return std::unexpected(kPrefix + loader_reason(kLibrary));
    TlsApi bound;
    (void)dlerror();
#define QUARN_TLS_BIND(ret, name, params, args)                                           \
    bound.name = reinterpret_cast<decltype(&::name)>(dlsym(h, #name));                    \
    if (bound.name == nullptr) {                                                          \
        std::string why = kPrefix + loader_reason(kLibrary);                              \
        dlclose(h);                                                                       \
        return std::unexpected(std::move(why));                                           \
    }
    QUARN_TLS_FUNCTIONS(QUARN_TLS_BIND)
#undef QUARN_TLS_BIND
    // Stays loaded for the life of the process.
    api = bound;
    ready.store(true, std::memory_order_release);
    return {};
}

// Before the library is loaded every function answers null or zero: asio turns a null context
// into an error, and nothing else runs before a connection is set up.
template <class R>
R nothing() {
    if constexpr (!std::is_void_v<R>) return R();
}

}  // namespace

std::expected<void, std::string> load_tls_library() {
    static std::expected<void, std::string> loaded;
    static std::once_flag once;
    std::call_once(once, [] { loaded = load(); });
    return loaded;
}

}  // namespace quarn::net

#define QUARN_TLS_DEFINE(ret, name, params, args)                                         \
    extern "C" __attribute__((visibility("hidden"))) ret name params {                   \
        if (!quarn::net::ready.load(std::memory_order_acquire)) return quarn::net::nothing<ret>(); \
        return quarn::net::api.name args;                                                 \
    }
QUARN_TLS_FUNCTIONS(QUARN_TLS_DEFINE)

#endif
