/*
 * Compares the parts of a signed request with fixed values, so a change of field order, separator,
 * hex case or time format shows as a mismatch. signed_text joins token id, timestamp and path with
 * line feeds, and hmac_sha256_hex turns that text into the signature under the secret's bytes.
 */
#include "client/signing.hpp"

#include <gtest/gtest.h>

namespace tarvik::client::signing {
namespace {

TEST(Signing, SignatureOfKnownRequestMatchesFixedVector) {
  // Reference value computed with `openssl dgst -sha256 -hmac secret-key`.
  auto text = signed_text("tok-1", "2025-03-01T09:15:02.120+00:00", "/v1/spaces/");
  EXPECT_EQ(text, "tok-1\n2025-03-01T09:15:02.120+00:00\n/v1/spaces/");
  EXPECT_EQ(hmac_sha256_hex(as_bytes("secret-key"), text),
            "f5972a5ca06d0e03f1f44621b814f4f0bd4788d6cc6f2efbf364e7968781b2e5");
}

TEST(Signing, EmptySecretIsAnEmptyKey) {
  EXPECT_EQ(hmac_sha256_hex({}, ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Signing, Sha512OfKnownBytes) {
  EXPECT_EQ(sha512_hex(as_bytes("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Signing, TimestampKeepsTheFewestFractionDigitsAndAnOffset) {
  struct Case {
    std::uint32_t nanos;
    std::string_view expected;
  };
  // The fraction grows in steps of three digits: 120,500,000 ns do not fit in three, so six are
  // written as .120500. At zero the point is left out too.
  static constexpr Case kCases[] = {
      {0, "2025-03-01T09:15:02+00:00"},
      {120'000'000, "2025-03-01T09:15:02.120+00:00"},
      {120'500'000, "2025-03-01T09:15:02.120500+00:00"},
      {1, "2025-03-01T09:15:02.000000001+00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    auto time = util::UtcTime::from_civil(2025, 3, 1, 9, 15, 2, c.nanos).value();
    EXPECT_EQ(timestamp_text(time), c.expected);
  }
}

}  // namespace
}  // namespace tarvik::client::signing
