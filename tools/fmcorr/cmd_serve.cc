// fmcorr serve: the remote rule interface of this working directory, until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "fm_correlate_common/simple_cor_servant.h"
#include "fmhost/corba_server.h"
#include "fmhost/remote_key.h"
#include "fmhost/setting.h"
#include "simple_rules.h"

namespace fmcorr {

namespace {

void RunServe(const Globals& g) {
  OpenOrThrow(g);
  std::string keyFile, key;
  OrvaSetting::Setting::instance()->getParamValue(Orvaremote::kKeyFileSetting,
                                                  keyFile);
  if (keyFile.empty() || Orvaremote::ReadKeyFile(keyFile, key) != 0)
    throw CommandError("no access key: the key file (setting " +
                       std::string(Orvaremote::kKeyFileSetting) +
                       ") cannot be read; run 'fmcorr init'");
  explicit_bzero(&key[0], key.size());

  // Block the stop signals before any thread starts, then wait for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Orvafm::SimpleCorServant servant;
  Orvaremote::CorbaServer server;
  if (server.start(&servant, Orvafm::SimpleCorServant::kObjectKey) != 0)
    throw CommandError(
        "cannot start the remote interface (see the trace "
        "file)");
  if (g.json) {
    JsonWriter w;
    w.BeginObject();
    w.Key("host");
    w.String(server.host());
    w.Key("port");
    w.Int(server.port());
    w.Key("corbaloc");
    w.String(server.corbaloc());
    w.EndObject();
    PrintJson(w);
  } else {
    std::printf(
        "serving the rule interface at %s:%d (%s); stop with "
        "Ctrl-C\n",
        server.host().c_str(), server.port(), server.corbaloc().c_str());
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.shutdown();
  DestroySimpleStores();
}

}  // namespace

void AddServeCommand(CLI::App& app, Globals& g) {
  app.add_subcommand(
         "serve",
         "Serve the remote rule interface (CORBA) on the endpoint of the "
         "setting /orva/ifms/remote/Endpoint (loopback by default); callers "
         "need the access key of the key file. Runs until SIGINT/SIGTERM")
      ->callback([&g] { g.action = [&g] { RunServe(g); }; });
}

}  // namespace fmcorr
