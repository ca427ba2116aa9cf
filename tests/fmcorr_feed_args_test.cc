// fmcorr feed with arguments that are wrong and servers that are not
// there: clear errors, the documented exit codes, no credentials shown. No
// cluster needed, so these run where nats-server is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "replay_csv.h"
#include "support/fmcorr_command.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace {

using fmcc_test::Result;
using fmcc_test::RunFmcorr;

TEST(FeedErrorsTest, ClearErrorsAndExitCodes) {
  fmcc_test::TempDir dir("fmcc-feed-");
  ASSERT_TRUE(dir.ok());
  const std::string file = (dir / "e.csv").string();
  std::ofstream(file) << fmcorr::kReplayHeader << "\n1,1,1,1,1,1,0,0,0,x\n";
  int port = 0;
  const int fd = fmcc_test::ListenLoopback(1, &port);
  ASSERT_GE(fd, 0);
  ::close(fd);  // nothing listens there now
  const std::string absent =
      "nats://user:secret@127.0.0.1:" + std::to_string(port);
  const struct {
    std::vector<std::string> args;
    int rc;
    std::string err;
  } cases[] = {
      {{file, "--nats", absent},
       1,
       "cannot connect to NATS at nats://***@127.0.0.1:"},
      {{file, "--nats", "http://127.0.0.1:1"}, 2, "is not a NATS server URL"},
      {{file, "--nats", "nats://x:secret@127.0.0.1:1,"}, 2, "--nats: ''"},
      {{(dir / "missing.csv").string(), "--nats", absent}, 1, "cannot open"},
      {{file, "--nats", absent, "--partitions", "0"}, 2, "--partitions"},
      {{file}, 2, "--nats"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"feed"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = RunFmcorr(FMCORR_BIN, {}, args);
    EXPECT_EQ(r.rc, c.rc) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

}  // namespace
