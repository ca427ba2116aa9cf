/*
 * Serves one CORBA object through omniORB and tells where it can be reached. start creates the
 * ORB, adds two interceptors, activates the servant under its key and reads the actual host and
 * port out of the object's reference; shutdown takes this down again. One interceptor notes the
 * peer of each request for CallerAddress, the other refuses connections when too many are open or
 * descriptors run short. The mutex guards the server's own fields, while the interceptors, which
 * run on ORB threads, share atomics with start.
 */
#include "fmhost/corba_server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <omniORB4/IIOP.h>
#include <omniORB4/IOP.h>
#include <omniORB4/cdrStream.h>
#include <omniORB4/omniInterceptors.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "fmhost/setting.h"
#include "host_trace_text.h"

namespace Orvaremote {

const char kEndpointSetting[] = "/orva/ifms/remote/Endpoint";
// Port 0 lets the system pick a free port, which is why start reads the port back from the
// reference. The loopback host keeps the server reachable from this machine only.
const char kDefaultEndpoint[] = "giop:tcp:127.0.0.1:0";

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The address of the first IIOP profile of a stringified reference.
bool AddressOfIor(const char* ior, std::string& host, int& port) {
  // Two hex digits stand for each byte after the four characters of the prefix, so a whole
  // reference has an even length.
  std::string text(ior);
  if (text.compare(0, 4, "IOR:") != 0 || text.size() % 2 != 0) return false;
  std::vector<CORBA::Octet> bytes;
  for (size_t i = 4; i + 1 < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The digits 4f, for example, give 4 * 16 + 15 = 79.
    bytes.push_back(static_cast<CORBA::Octet>(hi * 16 + lo));
  }
  if (bytes.empty()) return false;
  try {
    // The bytes form a CDR encapsulation, which states its own byte order, so the stream can
    // decode it whatever the order of the writer.
    cdrEncapsulationStream stream(bytes.data(),
                                  static_cast<CORBA::ULong>(bytes.size()), 1);
    IOP::IOR decoded;
    decoded <<= stream;
    for (CORBA::ULong i = 0; i < decoded.profiles.length(); ++i) {
      if (decoded.profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
      IIOP::ProfileBody body;
      IIOP::unmarshalProfile(decoded.profiles[i], body);
      host = static_cast<const char*>(body.address.host);
      port = body.address.port;
      return true;
    }
  } catch (const CORBA::SystemException&) {
    // Truncated or malformed bytes make the decoding throw; the caller then gets false, as for a
    // reference without an IIOP profile.
    return false;
  }
  return false;
}

// The peer of the request the thread serves. The ORB runs each request's
// interceptors and its upcall on the same thread; a thread that never served
// one keeps the empty text.
thread_local std::string t_caller;

// "host:4711" becomes "host", while "host:" and "host:a1" stay as they are, since only digits
// after the last colon count as a port. A null address gives an empty text.
std::string WithoutPort(const char* address) {
  std::string text = address ? address : "";
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos && colon + 1 < text.size() &&
      text.find_first_not_of("0123456789", colon + 1) == std::string::npos)
    text.resize(colon);
  if (text.size() > CorbaServer::kMaxCallerBytes)
    text.resize(CorbaServer::kMaxCallerBytes);
  return text;
}

CORBA::Boolean NoteCaller(
    omni::omniInterceptors::serverReceiveRequest_T::info_T& info) {
  // Replaced at each request, because the ORB reuses its threads and the last caller's address
  // would otherwise remain.
  t_caller = WithoutPort(info.peeraddress());
  return true;
}

// Added once the ORB is initialised and before it serves, removed once it
// has stopped serving: the ORB reads its interceptor lists without a lock.
void AddCallerInterceptor() {
  omniORB::getInterceptors()->serverReceiveRequest.add(NoteCaller);
}
void RemoveCallerInterceptor() {
  omniORB::getInterceptors()->serverReceiveRequest.remove(NoteCaller);
}

// The bounds the accept interceptor applies (one ORB per process).
std::atomic<int> gPort{0};
std::atomic<int> gMaxConnections{0};
std::atomic<int> gReserve{0};
std::atomic<long> gRefused{0};
// The outcome of the latest decision, kept so that only a change between taking and refusing is
// traced.
std::atomic<bool> gRefusing{false};

// Socket addresses hold the port in network byte order, hence ntohs. The -1 for other families
// equals no real port, so Unix sockets are not taken for inbound connections.
int SocketPort(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Counts the open descriptors of the process and, of them, the connected
// sockets on `port` (the ORB's inbound connections). False when
// /proc/self/fd cannot be read.
bool CountDescriptors(int port, long* open, long* inbound) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int own = dirfd(dir);
  *open = 0;
  *inbound = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    // Reading the directory needs a descriptor of its own, which is closed again below and so is
    // not counted.
    if (fd == own) continue;
    ++*open;
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    // Fails for files and pipes, which then count as open descriptors only.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        SocketPort(a) != port)
      continue;
    sockaddr_storage peer{};
    len = sizeof(peer);
    // The listening socket has the same local port but no peer, so this call fails for it and only
    // connections are counted.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
      ++*inbound;
  }
  closedir(dir);
  return true;
}

// Runs on the ORB's accepting thread, the new connection already open.
CORBA::Boolean BoundConnections(
    omni::omniInterceptors::serverAcceptConnection_T::info_T& info) {
  const int port = gPort.load();
  const int max = gMaxConnections.load();
  const int reserve = gReserve.load();
  // The port is 0 until start has finished, so connections pass unchecked until then, as they do
  // when both bounds are off.
  if (port <= 0 || (max <= 0 && reserve <= 0)) return true;
  long open = 0, inbound = 0;
  if (!CountDescriptors(port, &open, &inbound)) return true;
  rlimit lim{};
  // -1 stands for an unknown or unlimited number of descriptors and switches the reserve test off.
  const long limit =
      getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
          ? static_cast<long>(lim.rlim_cur)
          : -1;
  // The new connection is already counted: with a bound of 10 the tenth is taken and the eleventh,
  // 11 > 10, refused. With a limit of 1024 and a reserve of 50, 974 open descriptors leave 50 and
  // pass, while 975 leave 49 and do not.
  const bool tooMany = max > 0 && inbound > max;
  const bool tooFew = reserve > 0 && limit > 0 && limit - open < reserve;
  if (!tooMany && !tooFew) {
    if (gRefusing.exchange(false))
      fmhost_internal::TraceText(3, "CorbaServer: taking connections again (" +
                                        std::to_string(gRefused.load()) +
                                        " refused so far)");
    return true;
  }
  // A total for the whole process; start does not reset it.
  ++gRefused;
  // Refused connections are closed by the ORB's own threads: while peers
  // are being refused, taking new ones is slowed so that closing keeps up.
  usleep(20 * 1000);
  info.reject = 1;
  info.why = tooMany ? "too many connections" : "too few descriptors left";
  // exchange returns the previous state, so a run of refusals gives one trace line. The count in
  // it leaves out the connection being refused.
  if (!gRefusing.exchange(true))
    fmhost_internal::TraceText(
        3, std::string("CorbaServer: refusing connections: ") +
               (tooMany ? std::to_string(inbound - 1) + " open, the bound is " +
                              std::to_string(max)
                        : std::to_string(open) + " descriptors open of " +
                              std::to_string(limit) + ", keeping " +
                              std::to_string(reserve) + " free"));
  return true;
}

void RemoveBounds() {
  gPort = 0;
  omniORB::getInterceptors()->serverAcceptConnection.remove(BoundConnections);
}

}  // namespace

// Ask on the thread that runs the upcall: the address is kept per thread, so a worker that was
// handed the request would get "local".
std::string CorbaServer::CallerAddress() {
  return t_caller.empty() ? std::string("local") : t_caller;
}
long CorbaServer::refusedConnections() { return gRefused.load(); }

CorbaServer::CorbaServer() = default;

CorbaServer::~CorbaServer() { shutdown(); }

int CorbaServer::start(PortableServer::ServantBase* servant,
                       const std::string& objectKey) {
  return start(servant, objectKey, Options());
}

// Returns 0 when serving and 1 otherwise. A server that already runs is left as it is.
int CorbaServer::start(PortableServer::ServantBase* servant,
                       const std::string& objectKey, const Options& opt) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!CORBA::is_nil(orb_)) {
    fmhost_internal::TraceText(5, "CorbaServer::start: already running");
    return 1;
  }
  std::string endpoint = kDefaultEndpoint;
  std::string configured;
  if (OrvaSetting::Setting::instance()->getParamValue(kEndpointSetting,
                                                      configured) == 0 &&
      !configured.empty())
    endpoint = configured;

  CORBA::ORB_var orb;
  try {
    // Idle inbound connections are found by a scan every `idle` seconds
    // and closed at the next scan that still finds them idle.
    const std::string idle = std::to_string(std::max(opt.idleSeconds, 1));
    // An idle time of 60 gives a granularity of 5, one of 3 gives 3, and 0 or less is raised to 1
    // for both. The texts are named variables because the option table only points at them.
    const std::string granularity =
        std::to_string(std::min(std::max(opt.idleSeconds, 1), 5));
    const std::string callTimeout =
        std::to_string(std::max(opt.callTimeoutMs, 0));
    const char* options[][2] = {
        {"endPoint", endpoint.c_str()},
        {"inConScanPeriod", idle.c_str()},
        {"scanGranularity", granularity.c_str()},
        {"serverCallTimeOutPeriod", callTimeout.c_str()},
        {0, 0}};
    int argc = 0;
    gPort = 0;
    gMaxConnections = opt.maxConnections;
    gReserve = opt.reserveDescriptors;
    orb = CORBA::ORB_init(argc, nullptr, "omniORB4", options);
    AddCallerInterceptor();
    omniORB::getInterceptors()->serverAcceptConnection.add(BoundConnections);
    // In this POA the object id is the whole object key, which lets a corbaloc with just the key
    // reach the servant.
    CORBA::Object_var obj = orb->resolve_initial_references("omniINSPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    PortableServer::ObjectId_var oid =
        PortableServer::string_to_ObjectId(objectKey.c_str());
    poa->activate_object_with_id(oid.in(), servant);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    // A POA manager starts in the holding state; requests are dispatched only after this call.
    manager->activate();

    CORBA::Object_var ref = poa->id_to_reference(oid.in());
    CORBA::String_var ior = orb->object_to_string(ref);
    std::string host;
    int port = 0;
    if (!AddressOfIor(ior.in(), host, port)) {
      fmhost_internal::TraceText(
          5, "CorbaServer::start: cannot tell the address of endpoint " +
                 endpoint);
      try {
        poa->deactivate_object(oid.in());
      } catch (const CORBA::Exception&) {
      }
      // Waits for running requests, so the ORB no longer serves when the interceptors are taken
      // off its unlocked lists.
      orb->shutdown(true);
      RemoveCallerInterceptor();
      RemoveBounds();
      orb->destroy();
      return 1;
    }
    // The members are set only once the address is known, so a start that failed before leaves
    // orb_ nil and can be repeated.
    orb_ = orb._retn();
    poa_ = poa._retn();
    key_ = objectKey;
    host_ = host;
    port_ = port;
    // From here on the connection bounds apply.
    gPort = port;
  } catch (const CORBA::Exception& e) {
    fmhost_internal::TraceText(
        5, std::string("CorbaServer::start: cannot serve on endpoint ") +
               endpoint + ": " + e._name());
    // Nil when ORB_init itself threw; no interceptor was added then and nothing needs undoing.
    if (!CORBA::is_nil(orb)) {
      try {
        orb->shutdown(true);
        RemoveCallerInterceptor();
        RemoveBounds();
        orb->destroy();
      } catch (const CORBA::Exception&) {
      }
    }
    return 1;
  }
  fmhost_internal::TraceText(
      3, "CorbaServer::start: serving corbaloc::" + host_ + ":" +
             std::to_string(port_) + "/" + key_);
  return 0;
}

// Must not be called from a request this server is running: the ORB cannot wait there for that
// same request to end. A repeated call does nothing.
void CorbaServer::shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  if (CORBA::is_nil(orb_)) return;
  try {
    PortableServer::ObjectId_var oid =
        PortableServer::string_to_ObjectId(key_.c_str());
    // Detaches the servant first; a failure is only traced, and the ORB is stopped all the same.
    poa_->deactivate_object(oid.in());
  } catch (const CORBA::Exception& e) {
    fmhost_internal::TraceText(
        5,
        std::string("CorbaServer::shutdown: deactivate failed: ") + e._name());
  }
  poa_ = PortableServer::POA::_nil();
  try {
    orb_->shutdown(true);
    RemoveCallerInterceptor();
    RemoveBounds();
    orb_->destroy();
  } catch (const CORBA::Exception& e) {
    fmhost_internal::TraceText(
        5, std::string("CorbaServer::shutdown: ") + e._name());
  }
  // Reached even when stopping threw, so the object counts as stopped and start may be called
  // again.
  orb_ = CORBA::ORB::_nil();
  fmhost_internal::TraceText(3,
                             "CorbaServer::shutdown: stopped serving " + key_);
  key_.clear();
  host_.clear();
  port_ = 0;
}

bool CorbaServer::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !CORBA::is_nil(orb_);
}

// Returns a copy made under the lock, since shutdown may clear the field at any moment.
std::string CorbaServer::host() const {
  std::lock_guard<std::mutex> lock(mu_);
  return host_;
}

int CorbaServer::port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return port_;
}

// After shutdown the host and key are empty and the port is 0, which gives "corbaloc:::0/", an
// address of no server.
std::string CorbaServer::corbaloc() const {
  std::lock_guard<std::mutex> lock(mu_);
  return "corbaloc::" + host_ + ":" + std::to_string(port_) + "/" + key_;
}

}  // namespace Orvaremote
