// A socket in front of the fault test's PostgreSQL server that loses the
// answer to one chosen statement.
#ifndef FMCC_TESTS_FAULTS_CUTTING_PROXY_H_
#define FMCC_TESTS_FAULTS_CUTTING_PROXY_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fmcc_fault {

// Forwards every connection made to it to the server. Armed with a text,
// it cuts the connection whose client sends it once the server has
// answered in full (ReadyForQuery), and forwards none of the answer: the
// statement is done, and its caller hears only that the connection is
// gone. A thread of its own accepts, one more for each connection;
// Arm and Fired may be called from any thread. The destructor stops and
// joins them all.
class CuttingProxy {
 public:
  // Listens on `dir`/.s.PGSQL.5432 and forwards to `serverDir`'s socket.
  CuttingProxy(const std::string& dir, const std::string& serverDir);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  // False when it could not listen.
  bool ok() const { return accepter_.joinable(); }
  // The next statement that holds `text` is cut after its answer.
  void Arm(const std::string& text);
  // True once the armed cut was made.
  bool Fired();

 private:
  void Accept();
  void Link(int client, int server);

  std::string server_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> links_;  // touched by the accepting thread only
  std::mutex mu_;
  std::string armed_;   // guarded by mu_
  bool fired_ = false;  // guarded by mu_
};

}  // namespace fmcc_fault

#endif  // FMCC_TESTS_FAULTS_CUTTING_PROXY_H_
