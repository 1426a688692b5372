/*
 * Checks three things by comparing whole strings. First, that registry_base turns a registry
 * domain into an https base URL and refuses anything beyond a host and an optional port. Second,
 * that site_manifest serializes a site layer into exact manifest bytes with a fixed creation time
 * and an empty config blob. Third, that base64_encode and urlencode give the expected encodings. A
 * change in key order, spacing or error wording fails these tests.
 */
#include "oci/registry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "util/base64.hpp"
#include "util/url.hpp"

namespace quarn::oci {
namespace {

// The platform's registry domain names the host that the token goes to, and nothing more.
TEST(RegistryBase, AHostNameOrAddressWithAnOptionalPort) {
    const std::vector<std::pair<const char*, const char*>> accepted = {
        {"r.example", "https://r.example"},         {"https://r.example/", "https://r.example"},
        {"https://https://r.example//", "https://r.example"}, {"r.example:5000", "https://r.example:5000"},
        {"127.0.0.1:443", "https://127.0.0.1:443"}, {"[::1]:5000", "https://[::1]:5000"},
        {"[2001:db8::7]", "https://[2001:db8::7]"}, {"Reg_1-a.example.", "https://Reg_1-a.example."},
    };
    for (const auto& [domain, base] : accepted) EXPECT_EQ(registry_base(domain), base) << domain;
    // Rejected inputs cover user info, paths, queries, fragments, empty or out-of-range ports (0
    // and 65536 fail, while 5000 and 443 pass), unclosed or empty brackets, white space, a plain
    // http scheme, non-ASCII bytes and percent escapes. Each is expected to give one message that
    // quotes the input.
    for (const char* domain : {"", "https://", "u@r.example", "u:p@r.example:5000", "r.example/v2", "r.example?x",
                               "r.example#x", "https://r.example/v2/", "r.example:", "r.example:0", "r.example:65536",
                               "r.example:80a", ":5000", "[::1", "[::1]x", "[::1]:", "[]", "[r.example]",
                               "r example", "r.example\n", "http://r.example", "r.ex\xc3\xa4mple", "r%2eexample"}) {
        const auto base = registry_base(domain);
        // ASSERT ends this iteration before error() is read on a result that succeeded.
        ASSERT_FALSE(base) << domain;
        EXPECT_EQ(base.error(),
                  "the registry domain '" + std::string(domain) + "' is not a host name or address with an optional port");
    }
}

TEST(SiteManifest, ExactBytes) {
    SiteLayer layer;
    layer.digest = "sha256:" + std::string(64, 'a');
    layer.size = 1234;
    layer.files = 3;
    // The expected keys are sorted at every level, and the config descriptor carries the digest
    // and the size 2 of the two-byte "{}" body.
    EXPECT_EQ(site_manifest(layer),
              R"({"annotations":{"dev.quarn.site.files":"3","org.opencontainers.image.created":"1970-01-01T00:00:00Z"},)"
              R"("artifactType":"application/vnd.quarn.static-site.v1","config":{"digest":")" +
                  sha256_digest("{}") +
                  R"(","mediaType":"application/vnd.oci.empty.v1+json","size":2},"layers":[{"digest":"sha256:)" +
                  std::string(64, 'a') +
                  R"(","mediaType":"application/vnd.oci.image.layer.v1.tar+zstd","size":1234}],)"
                  R"("mediaType":"application/vnd.oci.image.manifest.v1+json","schemaVersion":2})");
    // Pins the empty-config digest, so the manifest expectation above is not checked only against
    // sha256_digest itself.
    EXPECT_EQ(sha256_digest("{}"), "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(Base64, Encode) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}, {"_token:sk", "X3Rva2VuOnNr"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
    // Separators in a scope string are escaped: ':' becomes %3A, '/' becomes %2F and ',' becomes
    // %2C.
    EXPECT_EQ(urlencode("repository:p/a:push,pull"), "repository%3Ap%2Fa%3Apush%2Cpull");
}

}  // namespace
}  // namespace quarn::oci
