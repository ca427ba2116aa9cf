// Test support: every message of a JetStream stream, read back one by one
// by sequence, with the headers the feed sets.
#ifndef FMCC_TESTS_SUPPORT_STREAM_MESSAGES_H_
#define FMCC_TESTS_SUPPORT_STREAM_MESSAGES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace fmcc_test {

struct StreamMessage {
  uint64_t sequence = 0;
  std::string subject;
  std::string body;
  std::string msgId;  // Nats-Msg-Id
  std::string feed;   // Fm-Feed
  std::string line;   // Fm-Line
};

// Reads stream `stream` through the servers `urls` ("URL,URL..."): its
// messages in sequence order into `out`; false with the reason. For the
// streams of a test (a message read is held in memory). Safe from several
// threads at once (each call has its own connection).
bool ReadStream(const std::string& urls, const std::string& stream,
                std::vector<StreamMessage>* out, std::string* error);

// Deletes the stream, asking again for up to 30 s while the servers do
// not answer; true when it is gone (or was never there).
bool DeleteStream(const std::string& urls, const std::string& stream);

// The stream's message count as one server (`url`) sees it, or -1 when it
// does not answer.
long StreamMessageCount(const std::string& url, const std::string& stream);

// The server name of the stream's leader ("n0"...), or empty.
std::string StreamLeader(const std::string& urls, const std::string& stream);

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_STREAM_MESSAGES_H_
