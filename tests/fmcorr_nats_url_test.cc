// The NATS server lists of fmcorr's --nats, and the redacted form of a URL
// for messages: credentials never appear in what fmcorr prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jetstream.h"

namespace {

TEST(NatsUrlTest, ListsThatParse) {
  const struct {
    std::string text;
    std::vector<std::string> urls;
  } cases[] = {
      {"nats://127.0.0.1:4222", {"nats://127.0.0.1:4222"}},
      {"127.0.0.1:4222", {"127.0.0.1:4222"}},
      {"nats://a:1, nats://b:2,nats://c",
       {"nats://a:1", "nats://b:2", "nats://c"}},
      {"nats://user:pw@host:4222", {"nats://user:pw@host:4222"}},
      {"tls://host:4222", {"tls://host:4222"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> urls;
    std::string error;
    EXPECT_TRUE(fmcorr::ParseNatsUrls(c.text, &urls, &error))
        << c.text << ": " << error;
    EXPECT_EQ(urls, c.urls) << c.text;
  }
}

TEST(NatsUrlTest, ListsThatDoNotParseAndKeepTheirSecrets) {
  const struct {
    std::string text;
    std::string named;  // what the error quotes
  } cases[] = {
      {"", "''"},
      {"nats://a:1,", "''"},
      {"host", "'host'"},  // no scheme and no port
      {"nats://host:99999", "'nats://host:99999'"},
      {"nats://host:42x", "'nats://host:42x'"},
      {"http://host:80", "'http://host:80'"},
      {"nats://:4222", "'nats://:4222'"},
      {"nats://user:secret@host:bad", "'nats://***@host:bad'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> urls{"left over"};
    std::string error;
    EXPECT_FALSE(fmcorr::ParseNatsUrls(c.text, &urls, &error)) << c.text;
    EXPECT_TRUE(urls.empty()) << c.text;
    EXPECT_NE(error.find(c.named), std::string::npos)
        << c.text << ": " << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
}

TEST(NatsUrlTest, RedactedUrls) {
  const struct {
    std::string url;
    std::string shown;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://user:pw@host:4222", "nats://***@host:4222"},
      {"nats://token@host", "nats://***@host"},
      {"user:p@ss@host:1", "***@host:1"},  // an @ in the password
      {"host:1", "host:1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fmcorr::RedactNatsUrl(c.url), c.shown) << c.url;
}

}  // namespace
