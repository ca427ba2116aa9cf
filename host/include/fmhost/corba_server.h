// The server side of the remote interface: one ORB per process, serving one
// servant under a fixed object key.
//
//   Orvaremote::CorbaServer server;
//   if (server.start(&servant, "SimpleCorrelation") == 0)
//     // reachable at server.corbaloc(),
//     // e.g. "corbaloc::127.0.0.1:40123/SimpleCorrelation"
//   ...
//   server.shutdown();
//
// The ORB listens on the endpoint of the setting "/orva/ifms/remote/Endpoint"
// (omniORB endpoint syntax), by default "giop:tcp:127.0.0.1:0": loopback
// only, on a port the system chooses. A host that wants remote callers sets
// another address there. Requests run on the ORB's own threads; start()
// returns once the servant is reachable.
//
// Callers are bounded (Options): the ORB takes at most `maxConnections`
// inbound connections at once and none that would leave fewer than
// `reserveDescriptors` descriptors free to the rest of the process; a
// connection beyond that is closed at once (traced once until one is
// taken again). An inbound connection that carries no call for about
// `idleSeconds` is closed by the ORB (a client reconnects by itself), and
// a request that does not arrive whole within `callTimeoutMs` closes its
// connection. While connections are being refused, the ORB takes new
// ones more slowly (20 ms each), so that closing the refused keeps up.
//
// The ORB is process-wide: at most one CorbaServer runs at a time, and no
// other code of the process may hold an ORB of its own meanwhile.
#ifndef FMHOST_CORBA_SERVER_H_
#define FMHOST_CORBA_SERVER_H_

#include <omniORB4/CORBA.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "fmhost/export.h"

namespace Orvaremote {

// The setting that names the endpoint, and its default.
FMHOST_EXPORT extern const char kEndpointSetting[];
FMHOST_EXPORT extern const char kDefaultEndpoint[];

class FMHOST_EXPORT CorbaServer {
 public:
  struct Options {
    int maxConnections = 128;    // 0: no bound
    int reserveDescriptors = 0;  // 0: no reserve kept
    int idleSeconds = 180;       // 1..; the ORB's scan period
    int callTimeoutMs = 10000;   // 0: no bound
  };

  CorbaServer();
  // Shuts the server down if it runs.
  ~CorbaServer();
  CorbaServer(const CorbaServer&) = delete;
  CorbaServer& operator=(const CorbaServer&) = delete;

  // Starts the ORB, activates `servant` under `objectKey` in the ORB's
  // persistent POA for fixed keys, and reports the listening address and
  // port (level-3 trace). Returns 0, or non-zero with a level-5 trace;
  // then nothing is left running.
  // REQUIRES: not running; `servant` is not reference-counted by the POA
  // (a plain servant) and outlives shutdown().
  int start(PortableServer::ServantBase* servant, const std::string& objectKey);
  int start(PortableServer::ServantBase* servant, const std::string& objectKey,
            const Options& options);

  // Inbound connections closed because of the bounds, since the start.
  static long refusedConnections();

  // Deactivates the servant, waits for the calls under way to finish and
  // destroys the ORB. Does nothing when not running.
  // REQUIRES: not called from a request thread of this server.
  void shutdown();

  bool running() const;
  // Address and port the ORB listens on (valid while running).
  std::string host() const;
  int port() const;
  // "corbaloc::HOST:PORT/KEY" (valid while running).
  std::string corbaloc() const;

  // The address of the peer whose request the calling thread is serving,
  // without its port (e.g. "giop:tcp:127.0.0.1", "giop:tcp:[::1]"), at most
  // kMaxCallerBytes bytes; "local" when the thread serves no remote request
  // (a call made in the process itself).
  static constexpr size_t kMaxCallerBytes = 64;
  static std::string CallerAddress();

 private:
  mutable std::mutex mu_;
  CORBA::ORB_var orb_;
  PortableServer::POA_var poa_;
  std::string key_;
  std::string host_;
  int port_ = 0;
};

}  // namespace Orvaremote

#endif  // FMHOST_CORBA_SERVER_H_
