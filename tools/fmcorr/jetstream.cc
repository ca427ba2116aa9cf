/*
 * Connects to a NATS cluster, finds or creates the stream with one subject per partition, and
 * publishes alarms to it without waiting. Connect builds an Impl that owns the client's options,
 * connection and context, and registers OnAck with that Impl as closure. EnsureAlarmStream repeats
 * EnsureOnce while the failure is one that may pass. PublishAsync hands a message to the client
 * and returns; its outcome arrives later through OnAck, on a client thread, and reaches
 * options.onAck, where msgId ties it to the message.
 */
#include "jetstream.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace fmcorr {

namespace {

constexpr char kSubjectPrefix[] = "fm.alarms.";
// The longest error text of a server that is kept.
constexpr size_t kMaxErrorText = 256;

std::string StatusText(natsStatus s) {
  std::string text = natsStatus_GetText(s);
  // The client's more precise text of this thread's last error, when it
  // is about the same failure.
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  // The last error may stem from an earlier call, so it is added only when its status equals `s`.
  if (detail != nullptr && *detail != '\0' && last == s && text != detail)
    text += std::string(" (") + detail + ")";
  return text;
}

std::string ServerError(natsStatus s, jsErrCode code) {
  std::string text = StatusText(s);
  // Cut before the code is appended, so that the code survives a long text.
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  if (code != 0) text += " [error code " + std::to_string(code) + "]";
  return text;
}

// Where the host begins: after "scheme://" and any "userinfo@".
size_t HostStart(const std::string& url, size_t* userStart) {
  size_t at = url.find("://");
  at = at == std::string::npos ? 0 : at + 3;
  *userStart = at;
  const size_t slash = url.find('/', at);
  const size_t sign =
      url.rfind('@', slash == std::string::npos ? url.size() : slash);
  return sign != std::string::npos && sign >= at ? sign + 1 : at;
}

}  // namespace

std::string AlarmSubject(int partition) {
  return kSubjectPrefix + std::to_string(partition);
}

std::string RedactNatsUrl(const std::string& url) {
  size_t userStart = 0;
  const size_t host = HostStart(url, &userStart);
  // Equal positions mean there is no user part to hide.
  if (host == userStart) return url;
  return url.substr(0, userStart) + "***@" + url.substr(host);
}

bool ParseNatsUrls(const std::string& text, std::vector<std::string>* urls,
                   std::string* error) {
  urls->clear();
  size_t at = 0;
  while (true) {
    // Without a further comma this is the end of the text, so the last piece takes the same path
    // as the others. An empty text or a trailing comma yields an empty piece, which is refused
    // below for its empty name.
    const size_t comma = std::min(text.find(',', at), text.size());
    std::string url = text.substr(at, comma - at);
    while (!url.empty() && url.front() == ' ') url.erase(0, 1);
    while (!url.empty() && url.back() == ' ') url.pop_back();
    size_t userStart = 0;
    const size_t host = HostStart(url, &userStart);
    const std::string scheme =
        userStart == 0 ? std::string() : url.substr(0, userStart - 3);
    std::string rest = url.substr(host);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Without a colon this is npos, and the name below becomes all of `rest`.
    const size_t colon = rest.rfind(':');
    const std::string name = rest.substr(0, colon);
    const std::string port =
        colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    // A colon demands a port of one to five digits. The length is tested before atol, so the
    // number cannot overflow; "h:70000" passes the length test but fails the range.
    const bool portOk =
        colon == std::string::npos ||
        (!port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(),
                     [](char c) { return c >= '0' && c <= '9'; }) &&
         std::atol(port.c_str()) <= 65535);
    const bool ok = !name.empty() && portOk &&
                    rest.find('/') == std::string::npos &&
                    (scheme.empty() || scheme == "nats" || scheme == "tls") &&
                    (!scheme.empty() || colon != std::string::npos);
    if (!ok) {
      *error = "'" + RedactNatsUrl(url) +
               "' is not a NATS server URL (nats://HOST[:PORT] or HOST:PORT)";
      // No partial list is handed back, even when earlier URLs were good.
      urls->clear();
      return false;
    }
    urls->push_back(url);
    if (comma == text.size()) break;
    at = comma + 1;
  }
  return true;
}

struct JetStream::Impl {
  Options options;
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;

  // Runs also when Connect gives up halfway, so any of the pointers may still be null. They are
  // released in reverse order of creation, as the context uses the connection.
  ~Impl() {
    jsCtx_Destroy(js);
    if (nc != nullptr) natsConnection_Close(nc);
    natsConnection_Destroy(nc);
    natsOptions_Destroy(opts);
  }

  // The client's callback for every asynchronous publish.
  static void OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae,
                    void* closure) {
    const Impl* self = static_cast<const Impl*>(closure);
    PublishAck ack;
    // Points into the message, so it is copied into ack.msgId before the message is destroyed
    // below.
    const char* id = nullptr;
    if (msg != nullptr &&
        natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr)
      ack.msgId = id;
    // An acknowledgement means the message is stored, possibly by an earlier publish with the same
    // id; otherwise `pae` carries the failure.
    if (pa != nullptr) {
      ack.ok = true;
      ack.duplicate = pa->Duplicate;
      ack.sequence = pa->Sequence;
    } else if (pae != nullptr) {
      ack.error = pae->ErrText != nullptr && *pae->ErrText != '\0'
                      ? std::string(pae->ErrText)
                      : std::string(natsStatus_GetText(pae->Err));
      // What a server sends is bounded before it is kept or printed.
      if (ack.error.size() > kMaxErrorText) ack.error.resize(kMaxErrorText);
      if (pae->ErrCode != 0)
        ack.error += " [error code " + std::to_string(pae->ErrCode) + "]";
    } else {
      ack.error = "no answer";
    }
    // The message belongs to this callback. It is released before onAck runs, which sees nothing
    // but the copies in `ack`.
    natsMsg_Destroy(msg);
    if (self->options.onAck) self->options.onAck(ack);
  }
};

JetStream::JetStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
JetStream::~JetStream() = default;

std::unique_ptr<JetStream> JetStream::Connect(const Options& o,
                                              std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->options = o;
  std::vector<const char*> servers;
  for (const std::string& u : impl->options.urls) servers.push_back(u.c_str());
  // Each step below runs only while `s` is still NATS_OK, so the first failure is the one
  // reported. An early return destroys `impl` and with it whatever was created so far.
  natsStatus s = natsOptions_Create(&impl->opts);
  if (s == NATS_OK)
    s = natsOptions_SetServers(impl->opts, servers.data(),
                               static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetTimeout(impl->opts, 2000);
  // A lost server is replaced by another one: up to a minute of tries,
  // every quarter of a second; what is published meanwhile is buffered by
  // the client (8 MB) and answered by the timeouts of the publishes.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(impl->opts, o.maxReconnect);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(impl->opts, 250);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectBufSize(impl->opts, 8 * 1024 * 1024);
  if (s == NATS_OK) s = natsOptions_SetName(impl->opts, "fmcorr");
  if (s != NATS_OK) {
    *error = "NATS client options: " + StatusText(s);
    return nullptr;
  }
  s = natsConnection_Connect(&impl->nc, impl->opts);
  if (s != NATS_OK) {
    std::string list;
    for (const std::string& u : impl->options.urls)
      list += (list.empty() ? "" : ",") + RedactNatsUrl(u);
    *error = "cannot connect to NATS at " + list + ": " + natsStatus_GetText(s);
    return nullptr;
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 5000;
  jo.PublishAsync.MaxPending = 1 << 20;  // the caller bounds what it sends
  jo.PublishAsync.AckHandler = &Impl::OnAck;
  // The client keeps this raw pointer. It stays valid when the unique_ptr is moved into the
  // JetStream below, since the Impl itself does not move.
  jo.PublishAsync.AckHandlerClosure = impl.get();
  s = natsConnection_JetStream(&impl->js, impl->nc, &jo);
  if (s != NATS_OK) {
    *error = "JetStream context: " + StatusText(s);
    return nullptr;
  }
  // The constructor is private, which make_unique could not call.
  return std::unique_ptr<JetStream>(new JetStream(std::move(impl)));
}

namespace {

// Whether the servers failed to answer for now: no JetStream leader (being
// elected, or too few nodes up), or no server took the request.
bool Transient(natsStatus s, jsErrCode code) {
  return s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS ||
         code == JSClusterNotAvailErr;
}

// One try of JetStream::EnsureAlarmStream; `*transient` says whether a
// failure may pass.
bool EnsureOnce(jsCtx* js, const std::string& name, int partitions,
                bool partitionsGiven, int replicas, bool replicasGiven,
                AlarmStreamInfo* info, std::string* error, bool* transient) {
  *info = AlarmStreamInfo();
  *transient = false;
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, name.c_str(), nullptr, &code);
  // A missing stream may show in the status or in the server's own code, so both are tested.
  if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
    std::vector<std::string> subjects;
    for (int p = 0; p < partitions; ++p) subjects.push_back(AlarmSubject(p));
    // These pointers refer to the strings in `subjects`, which must be complete before they are
    // collected and must outlive the js_AddStream calls.
    std::vector<const char*> list;
    for (const std::string& x : subjects) list.push_back(x.c_str());
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name.c_str();
    cfg.Subjects = list.data();
    cfg.SubjectsLen = static_cast<int>(list.size());
    cfg.Storage = js_FileStorage;
    cfg.Replicas = replicas;
    code = static_cast<jsErrCode>(0);
    s = js_AddStream(&si, js, &cfg, nullptr, &code);
    // A server that cannot replicate gets a second try with one replica, but not when the caller
    // asked for a certain count: then the failure is reported.
    if (s != NATS_OK && code == JSStreamReplicasNotSupportedErr &&
        !replicasGiven) {
      cfg.Replicas = 1;
      code = static_cast<jsErrCode>(0);
      s = js_AddStream(&si, js, &cfg, nullptr, &code);
    }
    if (s != NATS_OK) {
      *error = "cannot create stream " + name + ": " + ServerError(s, code);
      *transient = Transient(s, code);
      return false;
    }
    info->created = true;
  } else if (s != NATS_OK) {
    *error = "cannot read stream " + name + ": " + ServerError(s, code);
    *transient = Transient(s, code);
    return false;
  }
  // Found and newly created streams pass the same checks from here on. `c` points into `si`, so
  // its values are copied to `info` before `si` is destroyed.
  const jsStreamConfig* c = si->Config;
  bool ours = c != nullptr && c->SubjectsLen > 0;
  // Order counts as well as content: subject p must be fm.alarms.p. Thus fm.alarms.0, fm.alarms.2
  // is refused, and a match makes the number of subjects the partition count.
  for (int p = 0; ours && p < c->SubjectsLen; ++p)
    ours = c->Subjects[p] != nullptr && AlarmSubject(p) == c->Subjects[p];
  if (!ours) {
    jsStreamInfo_Destroy(si);
    *error = "stream " + name + " exists with other subjects than " +
             kSubjectPrefix + "0, " + kSubjectPrefix + "1, ...";
    return false;
  }
  info->partitions = c->SubjectsLen;
  info->replicas = static_cast<int>(c->Replicas);
  info->messages = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  // `info` is already filled, so the caller can see the real count despite the failure.
  // `*transient` stays false, as trying again would not change it.
  if (partitionsGiven && info->partitions != partitions) {
    *error = "stream " + name + " has " + std::to_string(info->partitions) +
             " partitions, not " + std::to_string(partitions) +
             " (--partitions)";
    return false;
  }
  return true;
}

}  // namespace

bool JetStream::EnsureAlarmStream(const std::string& name, int partitions,
                                  bool partitionsGiven, int replicas,
                                  bool replicasGiven, AlarmStreamInfo* info,
                                  std::string* error,
                                  std::chrono::seconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  // Doubles after each failed try up to two seconds: 100, 200, 400, 800, 1600, 2000 ms.
  auto pause = std::chrono::milliseconds(100);
  while (true) {
    bool transient = false;
    if (EnsureOnce(impl_->js, name, partitions, partitionsGiven, replicas,
                   replicasGiven, info, error, &transient))
      return true;
    // Gives up when the next pause would reach the deadline, rather than sleep for nothing; a
    // patience of zero means a single try. `error` then holds the last try's reason.
    if (!transient || std::chrono::steady_clock::now() + pause >= end)
      return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
  }
}

bool JetStream::PublishAsync(
    const std::string& subject, const std::string& body,
    const std::string& msgId,
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::string* error) {
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(),
                                static_cast<int>(body.size()));
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", msgId.c_str());
  // After a failure the remaining headers are skipped and nothing is published.
  for (const auto& h : headers)
    if (s == NATS_OK)
      s = natsMsgHeader_Set(msg, h.first.c_str(), h.second.c_str());
  jsPubOptions po;
  jsPubOptions_Init(&po);
  // Bounds the wait for the answer; when it runs out, the client reports a timeout to OnAck.
  po.MaxWait = impl_->options.ackWaitMs;
  if (s == NATS_OK) s = js_PublishMsgAsync(impl_->js, &msg, &po);
  // On success the client owns the message (and has set `msg` to null).
  natsMsg_Destroy(msg);
  if (s != NATS_OK) {
    *error = StatusText(s);
    return false;
  }
  return true;
}

std::string JetStream::ConnectedUrl() const {
  char buf[512] = {0};
  // A failure, such as a URL too long for the buffer, gives an empty string.
  if (natsConnection_GetConnectedUrl(impl_->nc, buf, sizeof(buf)) != NATS_OK)
    return std::string();
  return RedactNatsUrl(buf);
}

__natsConnection* JetStream::connection() const { return impl_->nc; }

__jsCtx* JetStream::context() const { return impl_->js; }

}  // namespace fmcorr
