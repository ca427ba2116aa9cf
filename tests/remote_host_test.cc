// The host parts of the remote interface: message catalogue, access key,
// ORB server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fm_correlate_common/result_code.h"
#include "fmhost/corba_server.h"
#include "fmhost/orva_msg.h"
#include "fmhost/remote_key.h"
#include "fmhost/setting.h"
#include "fmhost_idl/simple_correlation.hh"
#include "support/trace_capture.h"

namespace {

using Orvafm::kResultOk;
using OrvaSetting::Setting;

// The process id keeps two runs on one machine apart, and the tag keeps the files of one run
// apart. Within a process a tag gives the same path each time, which lets a fixture remove a file
// by asking for the path just once.
std::string TempPath(const std::string& tag) {
  return "/tmp/fmcc-remote-host-" + std::to_string(getpid()) + "-" + tag;
}

// The stream is a temporary, so the text is flushed and the file closed when the statement ends.
// The code under test can therefore read the complete file right after the call.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// ---- message catalogue ----

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override { fmcc_test::ResetSettings(); }
  // The order matters: the catalogue object is shared by the whole process, so it is reloaded
  // last, once the test's file is gone and the settings are reset. Reloading earlier would carry
  // this test's messages into the next one.
  void TearDown() override {
    std::remove(file_.c_str());
    fmcc_test::ResetSettings();
    OrvaMsg::instance()->reload();
  }
  // The reload is explicit because file_ stays the same path for the whole test. A second call
  // changes the text but not the setting, so the location alone could not show that there is
  // something new to read.
  void Use(const std::string& xml) {
    WriteFile(file_, xml);
    Setting::instance()->setParamValue("/orva/ifms/msg/Catalogue", file_);
    OrvaMsg::instance()->reload();
  }
  std::string file_ = TempPath("messages.xml");
};

TEST_F(Catalogue, ShippedCatalogueDescribesEveryAuditedOperation) {
  const char* names[] = {
      "Add_Alarm_Freq_Rule",      "Update_Alarm_Freq_Rule",
      "Del_Alarm_Freq_Rule",      "Add_Intermittent_Rule",
      "Update_Intermittent_Rule", "Del_Intermittent_Rule",
      "Add_Ack_Uncleared_Rule",   "Update_Ack_Uncleared_Rule",
      "Del_Ack_Uncleared_Rule",   "Refused_Remote_Call"};
  // The capture starts before the look-ups, so the final check for an empty trace covers all of
  // them. A missing message would leave a line there even where its text is not compared.
  fmcc_test::TraceCapture cap;
  for (const char* name : names)
    EXPECT_FALSE(
        OrvaMsg::instance()
            ->getMsg(std::string("/fmAuditInfo/OperationTypeList/") + name,
                     "OperationViewDesc")
            .empty())
        << name;
  EXPECT_EQ("Rule ID",
            OrvaMsg::instance()->getMsg("/log/data/", "targetobject"));
  EXPECT_TRUE(cap.Texts(5).empty());
}

TEST_F(Catalogue, MissingMessageGivesEmptyTextAndTrace) {
  Use("<catalogue><path name='/a/b'><msg key='k'> text </msg></path>"
      "</catalogue>");
  // Made after Use, so that only what the look-ups trace is counted and not what the reload may
  // have written.
  fmcc_test::TraceCapture cap;
  // The file holds " text " with blanks around it, and the expected value is "text": the ends are
  // trimmed. A trailing slash on the path makes no difference to the look-up.
  EXPECT_EQ("text", OrvaMsg::instance()->getMsg("/a/b", "k"));
  EXPECT_EQ("text", OrvaMsg::instance()->getMsg("/a/b/", "k"));
  EXPECT_TRUE(cap.Texts(5).empty());
  // There are two ways to miss: a known path with an unknown key, and an unknown path with a known
  // key. Both give empty text, and the trace quotes the key and path that were asked for.
  EXPECT_EQ("", OrvaMsg::instance()->getMsg("/a/b", "other"));
  EXPECT_EQ("", OrvaMsg::instance()->getMsg("/a/c", "k"));
  EXPECT_TRUE(
      cap.Has(5, "OrvaMsg::getMsg: no message \"other\" under \"/a/b\""));
  EXPECT_TRUE(cap.Has(5, "OrvaMsg::getMsg: no message \"k\" under \"/a/c\""));
}

TEST_F(Catalogue, ChangedLocationIsReadOnNextLookUp) {
  Use("<catalogue><path name='/p'><msg key='k'>one</msg></path></catalogue>");
  EXPECT_EQ("one", OrvaMsg::instance()->getMsg("/p", "k"));
  std::string second = TempPath("messages2.xml");
  WriteFile(second,
            "<catalogue><path name='/p'><msg key='k'>two</msg></path>"
            "</catalogue>");
  // There is no reload here, unlike in Use. The look-up itself has to notice that the setting now
  // names another file, otherwise it would still answer "one".
  Setting::instance()->setParamValue("/orva/ifms/msg/Catalogue", second);
  EXPECT_EQ("two", OrvaMsg::instance()->getMsg("/p", "k"));
  std::remove(second.c_str());
}

TEST_F(Catalogue, UnsafeOrBrokenCatalogueIsRefusedWhole) {
  std::string secret = TempPath("secret.txt");
  // The file exists and can be read, so a refusal of the first case cannot come from a missing
  // target of the entity.
  WriteFile(secret, "do not read me");
  const std::string cases[] = {
      // An external entity must never be fetched.
      "<?xml version='1.0'?><!DOCTYPE c [<!ENTITY x SYSTEM 'file://" + secret +
          "'>]><catalogue><path name='/p'><msg key='k'>&x;</msg></path>"
          "</catalogue>",
      // Nor an internal one expanded.
      "<!DOCTYPE c [<!ENTITY x 'boom'>]><catalogue><path name='/p'>"
      "<msg key='k'>&x;</msg></path></catalogue>",
      // Not well formed: nothing of it is used.
      "<catalogue><path name='/p'><msg key='k'>t</msg></path>",
  };
  for (const std::string& xml : cases) {
    // The capture must exist before Use, because the message it waits for is written during the
    // reload inside that call.
    fmcc_test::TraceCapture cap;
    Use(xml);
    EXPECT_TRUE(
        cap.Has(5, "OrvaMsg::reload: cannot read the message catalogue"))
        << xml;
    // The third document has a complete message before the point where it breaks off. Empty text
    // here shows that no part of a refused catalogue is kept.
    EXPECT_EQ("", OrvaMsg::instance()->getMsg("/p", "k")) << xml;
  }
  std::remove(secret.c_str());
}

// ---- access key ----

class AccessKey : public ::testing::Test {
 protected:
  // A key file left by an aborted run has to go first, since SetUpKeyFile keeps a key it finds and
  // the test would then not see one being created.
  void SetUp() override {
    fmcc_test::ResetSettings();
    std::remove(path_.c_str());
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_ = TempPath("key");
};

TEST_F(AccessKey, SetUpCreatesPrivateRandomKeyAndKeepsIt) {
  ASSERT_EQ(0, Orvaremote::SetUpKeyFile(path_));
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  // The mask drops the file type bits that stat also reports. What remains is read and write for
  // the owner and nothing for group and others.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  std::string first;
  ASSERT_EQ(0, Orvaremote::ReadKeyFile(path_, first));
  // The key is text: 64 lower-case hexadecimal digits, which stand for 32 bytes. ReadKeyFile hands
  // it over without a line end, or the digit check below would fail.
  EXPECT_EQ(64u, first.size());
  EXPECT_EQ(std::string::npos, first.find_first_not_of("0123456789abcdef"));

  // A second set-up keeps the key; replacing makes a new one.
  ASSERT_EQ(0, Orvaremote::SetUpKeyFile(path_));
  std::string again;
  ASSERT_EQ(0, Orvaremote::ReadKeyFile(path_, again));
  EXPECT_EQ(first, again);
  ASSERT_EQ(0, Orvaremote::SetUpKeyFile(path_, true));
  ASSERT_EQ(0, Orvaremote::ReadKeyFile(path_, again));
  EXPECT_NE(first, again);
  // The mode is checked again because replacing the key may put a new file in place of the old
  // one, and that file must be just as private.
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // An empty key file is no key: set-up replaces it.
  WriteFile(path_, "\n");
  ASSERT_EQ(0, Orvaremote::SetUpKeyFile(path_));
  ASSERT_EQ(0, Orvaremote::ReadKeyFile(path_, again));
  EXPECT_EQ(64u, again.size());
}

TEST_F(AccessKey, SetUpInMissingDirectoryFails) {
  fmcc_test::TraceCapture cap;
  EXPECT_NE(0, Orvaremote::SetUpKeyFile("/nonexistent-dir-fmcc/key"));
  EXPECT_TRUE(cap.Has(5, "Orvaremote::SetUpKeyFile: cannot create a file"));
}

TEST_F(AccessKey, CheckAcceptsOnlyTheFileKey) {
  ASSERT_EQ(0, Orvaremote::SetUpKeyFile(path_));
  std::string key;
  ASSERT_EQ(0, Orvaremote::ReadKeyFile(path_, key));
  // The capture stays open over all the checks below, so the loop at the end can search whatever
  // they traced for the key.
  fmcc_test::TraceCapture cap;

  // Without a configured key file nobody gets in.
  EXPECT_FALSE(Orvaremote::CheckAccessKey(key));
  EXPECT_TRUE(cap.Has(5, "no key file configured"));

  Setting::instance()->setParamValue(Orvaremote::kKeyFileSetting, path_);
  // The refused offers are near misses: one digit short (63), one digit too many (65), the same
  // digits in reverse order, and the right key with a line end. The last one shows that an offered
  // key is not trimmed.
  struct Case {
    std::string offered;
    bool accepted;
  } cases[] = {
      {key, true},
      {"", false},
      {key.substr(0, 63), false},
      {key + "0", false},
      {std::string(key.rbegin(), key.rend()), false},
      {key + "\n", false},
  };
  // A failure prints the length of the offer and not its text, which keeps the key out of the test
  // output.
  for (const Case& c : cases)
    EXPECT_EQ(c.accepted, Orvaremote::CheckAccessKey(c.offered))
        << c.offered.size();

  // A missing or empty file refuses everything, an empty offer included.
  WriteFile(path_, "");
  // KeysEqual holds two empty strings to be equal, so comparing the offer with the file's content
  // would let this one in. An empty file has to be refused as having no key at all.
  EXPECT_FALSE(Orvaremote::CheckAccessKey(""));
  std::remove(path_.c_str());
  EXPECT_FALSE(Orvaremote::CheckAccessKey(key));

  for (const auto& line : cap.Lines())
    EXPECT_EQ(std::string::npos, line.text.find(key)) << line.text;
}

TEST(KeysEqual, ComparesWholeKeys) {
  // The last pair has a two-byte string whose second byte is zero. The explicit length keeps that
  // byte; a comparison that stopped at the first zero byte would call it equal to "a".
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "a", false},
      {std::string("a\0", 2), "a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.equal, Orvaremote::KeysEqual(c.a, c.b)) << c.a << "|" << c.b;
}

// ---- ORB server ----

// Answers setRules with the batch length and getRules with one record.
class EchoServant : public POA_FmIdl::SimpleCorrelationMgr {
 public:
  // The token and the category are ignored. Returning the length lets the caller see that the
  // whole batch came through the ORB.
  CORBA::Long setRules(const FmIdl::SecurityToken&, CORBA::Long,
                       const FmIdl::SimpleCorrelationSeq& rules) override {
    return static_cast<CORBA::Long>(rules.length());
  }
  CORBA::Long getRules(const FmIdl::SecurityToken&, CORBA::Long category,
                       FmIdl::SimpleCorrelationSeq_out rules) override {
    // In the CORBA C++ mapping an out sequence is allocated by the servant and given away, hence
    // the new without a delete. The length must be set before an element is touched, and
    // string_dup gives the member a string that it can free itself.
    rules = new FmIdl::SimpleCorrelationSeq;
    rules->length(1);
    (*rules)[0].CorelationCategory = category;
    (*rules)[0].Comments = CORBA::string_dup("echo");
    return kResultOk;
  }
};

// This is a plain TCP attempt without the ORB, so it tells whether anything listens on the port
// whatever the server object says of itself. The host must be a dotted IPv4 address, as inet_pton
// resolves no names.
bool CanConnect(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override { fmcc_test::ResetSettings(); }
};

TEST_F(Server, ServesFixedKeyOnLoopbackAndRestarts) {
  EchoServant servant;
  // The servant outlives both rounds while each round makes its own server. The second round
  // passes only if the first shutdown released enough for the ORB to start again in the same
  // process.
  for (int round = 0; round < 2; ++round) {
    Orvaremote::CorbaServer server;
    ASSERT_EQ(0, server.start(&servant, "SimpleCorrelation")) << round;
    EXPECT_TRUE(server.running());
    EXPECT_EQ("127.0.0.1", server.host());
    ASSERT_GT(server.port(), 0);
    EXPECT_EQ("corbaloc::127.0.0.1:" + std::to_string(server.port()) +
                  "/SimpleCorrelation",
              server.corbaloc());
    EXPECT_TRUE(CanConnect("127.0.0.1", server.port()));

    // A second start while running is refused and leaves the first serving.
    EXPECT_NE(0, server.start(&servant, "Other"));

    int argc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
    CORBA::Object_var obj = orb->string_to_object(server.corbaloc().c_str());
    FmIdl::SimpleCorrelationMgr_var mgr =
        FmIdl::SimpleCorrelationMgr::_narrow(obj);
    ASSERT_FALSE(CORBA::is_nil(mgr));
    // The empty access key gets through because EchoServant does not look at the token. The calls
    // test the path to a servant and back, not the access check.
    FmIdl::SecurityToken token;
    token.UserName = CORBA::string_dup("u");
    token.AccessKey = CORBA::string_dup("");
    FmIdl::SimpleCorrelationSeq batch;
    batch.length(3);
    EXPECT_EQ(3, mgr->setRules(token, 1, batch));
    FmIdl::SimpleCorrelationSeq_var got;
    EXPECT_EQ(kResultOk, mgr->getRules(token, 2, got.out()));
    ASSERT_EQ(1u, got->length());
    EXPECT_EQ(2, got[0].CorelationCategory);
    EXPECT_STREQ("echo", got[0].Comments.in());
    // The client's references are dropped before the server shuts down, the objects first and the
    // ORB after them, so that the test holds none of them into an ORB that is going away.
    mgr = FmIdl::SimpleCorrelationMgr::_nil();
    obj = CORBA::Object::_nil();
    orb = CORBA::ORB::_nil();

    // The port is saved first because it is needed after the shutdown, to show that nothing
    // listens there any more.
    int port = server.port();
    server.shutdown();
    EXPECT_FALSE(server.running());
    EXPECT_FALSE(CanConnect("127.0.0.1", port));
    server.shutdown();  // a second shutdown does nothing
  }
}

TEST_F(Server, BadEndpointLeavesNothingRunning) {
  // Names under .invalid are reserved and do not resolve, so this endpoint fails on any machine.
  Setting::instance()->setParamValue(Orvaremote::kEndpointSetting,
                                     "giop:tcp:not-an-address.invalid:1");
  EchoServant servant;
  Orvaremote::CorbaServer server;
  fmcc_test::TraceCapture cap;
  EXPECT_NE(0, server.start(&servant, "SimpleCorrelation"));
  EXPECT_FALSE(server.running());
  EXPECT_TRUE(cap.Has(5, "CorbaServer::start: cannot serve on endpoint"));

  // The ORB can be started again afterwards.
  Setting::instance()->eraseParam(Orvaremote::kEndpointSetting);
  // The same server object is used again, so the failed start must not have left it half running.
  EXPECT_EQ(0, server.start(&servant, "SimpleCorrelation"));
  server.shutdown();
}

}  // namespace
