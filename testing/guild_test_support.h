// Checks shared by the guild and group operation tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_qq_openapi.h"

namespace velkor::test {

// The OpenAPI requests the fake received, without those of the token endpoint.
inline std::vector<test::RecordedRequest> api_requests(const test::FakeQqOpenApi& fake) {
  std::vector<test::RecordedRequest> out;
  for (auto& r : fake.requests()) {
    if (r.path != test::FakeQqOpenApi::kTokenPath) out.push_back(std::move(r));
  }
  return out;
}

// What one operation must have sent: the raw path and query, and the exact body text
// (nullptr: no body and no content type).
struct SentCall {
  const char* method;
  const char* path;
  const char* query;
  const char* body;
};

inline void expect_sent(const test::FakeQqOpenApi& fake, const SentCall& want) {
  auto sent = api_requests(fake);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, want.method);
  EXPECT_EQ(sent[0].path, want.path);
  EXPECT_EQ(sent[0].query, want.query);
  if (want.body == nullptr) {
    EXPECT_EQ(sent[0].body, "");
    EXPECT_FALSE(sent[0].header("Content-Type").has_value());
  } else {
    EXPECT_EQ(sent[0].body, want.body);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }
}

}  // namespace velkor::test
