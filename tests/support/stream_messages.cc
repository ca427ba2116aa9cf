/*
 * Looks into JetStream streams on behalf of tests: reads their messages, counts them, names the
 * leader and deletes streams. Each function opens its own connection through Client and drops it
 * on return, so calls share no state. A failed connection shows up as a null context, which each
 * function checks before its first request and reports through its return value.
 */
#include "support/stream_messages.h"

#include <nats/nats.h>

#include <chrono>
#include <thread>

namespace fmcc_test {

namespace {

// A connection and JetStream context, closed on destruction.
class Client {
 public:
  // A constructor cannot return an error, so js_ stays null when either step fails. Requests on
  // the context wait up to 5000 ms.
  explicit Client(const std::string& urls) {
    if (natsConnection_ConnectTo(&nc_, urls.c_str()) != NATS_OK) return;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 5000;
    natsConnection_JetStream(&js_, nc_, &jo);
  }
  ~Client() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  jsCtx* js() const { return js_; }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// A missing header and an empty one both give "". The value belongs to the message, so it is
// copied out before the message is destroyed.
std::string Header(natsMsg* m, const char* key) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(m, key, &v) != NATS_OK || v == nullptr) return "";
  return v;
}

}  // namespace

// On a failure midway, `out` keeps the messages read before it.
bool ReadStream(const std::string& urls, const std::string& stream,
                std::vector<StreamMessage>* out, std::string* error) {
  out->clear();
  Client c(urls);
  if (c.js() == nullptr) {
    *error = "no connection to " + urls;
    return false;
  }
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, c.js(), stream.c_str(), nullptr, &code);
  if (s != NATS_OK) {
    *error = std::string("stream info: ") + natsStatus_GetText(s);
    return false;
  }
  // These bounds are a snapshot: messages stored after this point are not read.
  const uint64_t first = si->State.FirstSeq;
  const uint64_t last = si->State.LastSeq;
  const uint64_t count = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  // With first 4, last 7 and message 5 deleted, this yields 4, 6 and 7. The count test keeps an
  // empty stream with both bounds 0 from asking for sequence 0.
  for (uint64_t seq = first; count > 0 && seq <= last; ++seq) {
    natsMsg* m = nullptr;
    s = js_GetMsg(&m, c.js(), stream.c_str(), seq, nullptr, &code);
    if (s == NATS_NOT_FOUND) continue;  // deleted
    if (s != NATS_OK) {
      *error = "message " + std::to_string(seq) + ": " + natsStatus_GetText(s);
      return false;
    }
    StreamMessage x;
    x.sequence = seq;
    x.subject = natsMsg_GetSubject(m);
    // The explicit length keeps bodies with NUL bytes whole.
    x.body.assign(natsMsg_GetData(m),
                  static_cast<size_t>(natsMsg_GetDataLength(m)));
    x.msgId = Header(m, "Nats-Msg-Id");
    x.feed = Header(m, "Fm-Feed");
    x.line = Header(m, "Fm-Line");
    natsMsg_Destroy(m);
    out->push_back(std::move(x));
  }
  return true;
}

// A stream that does not exist counts as deleted, so repeating the call is harmless. Other errors
// are retried every 200 ms, with at least one attempt.
bool DeleteStream(const std::string& urls, const std::string& stream) {
  Client c(urls);
  if (c.js() == nullptr) return false;
  // Nodes just started again may still be electing the leaders that answer
  // a delete.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s =
        js_DeleteStream(c.js(), stream.c_str(), nullptr, &code);
    if (s == NATS_OK || s == NATS_NOT_FOUND) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// An existing but empty stream gives 0; -1 means no connection or no stream information.
long StreamMessageCount(const std::string& url, const std::string& stream) {
  Client c(url);
  if (c.js() == nullptr) return -1;
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_GetStreamInfo(&si, c.js(), stream.c_str(), nullptr, &code) != NATS_OK)
    return -1;
  const long n = static_cast<long>(si->State.Msgs);
  jsStreamInfo_Destroy(si);
  return n;
}

std::string StreamLeader(const std::string& urls, const std::string& stream) {
  Client c(urls);
  if (c.js() == nullptr) return "";
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_GetStreamInfo(&si, c.js(), stream.c_str(), nullptr, &code) != NATS_OK)
    return "";
  std::string leader;
  // Cluster is null on a single server and Leader may be null during an election; both give "". On
  // a NatsCluster the name is the configured server_name, such as "n2" for node 2.
  if (si->Cluster != nullptr && si->Cluster->Leader != nullptr)
    leader = si->Cluster->Leader;
  jsStreamInfo_Destroy(si);
  return leader;
}

}  // namespace fmcc_test
