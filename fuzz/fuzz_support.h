// Shared set-up of the fuzz targets: quiet but complete tracing, scratch
// files, a failure report, and a guard that stops the process if the XML
// parser ever reads a file or opens a network location.
#ifndef FMCC_FUZZ_FUZZ_SUPPORT_H_
#define FMCC_FUZZ_FUZZ_SUPPORT_H_

#include <unistd.h>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLFileMgr.hpp>
#include <xercesc/util/XMLNetAccessor.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "fmhost/setting.h"
#include "fmhost/trace.h"
#include "fmhost/xml_platform.h"

namespace fmcc_fuzz {

// Reports a broken contract and aborts, so that the fuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz contract broken: %s\n", what);
  std::abort();
}

inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Every message is formatted (level 1) and handed to a listener, none is
// written anywhere. Call again after anything may have changed the
// settings.
inline void QuietTrace() {
  auto* s = OrvaSetting::Setting::instance();
  s->setParamValue("/orva/ifms/trace/level", "1");
  s->setParamValue("/orva/ifms/trace/file", "/dev/null");
  static const int listener = Orvacommon::TraceClient::Instance()->addListener(
      [](int, int, const std::string& text) {
        volatile size_t sink = text.size();
        (void)sink;
      });
  (void)listener;
}

// A scratch file of this process, rewritten by every Write. It is
// unlinked at once and reached through /proc/self/fd, so it goes away with
// the process however that ends.
class ScratchFile {
 public:
  explicit ScratchFile(const char* tag) {
    std::string name = "/tmp/fmcc-fuzz-" + std::string(tag) + "-XXXXXX";
    fd_ = ::mkstemp(&name[0]);
    if (fd_ < 0) Fail("cannot create the scratch file");
    ::unlink(name.c_str());
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~ScratchFile() { ::close(fd_); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  void Write(const uint8_t* data, size_t size) {
    if (::ftruncate(fd_, 0) != 0) Fail("cannot truncate the scratch file");
    size_t done = 0;
    while (done < size) {
      const ssize_t n =
          ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) Fail("cannot write the scratch file");
      done += static_cast<size_t>(n);
    }
  }
  // A path that opens the file anew, from its start.
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// The XML parser reaches files and network locations only through the
// platform's file manager and net accessor. The guard keeps the platform
// started for the life of the process (the library's own start-ups and
// shut-downs then only count) and replaces both with ones that abort on
// any open, so an entity or DTD that is resolved by default shows as a
// crash. Path helpers pass through to the original file manager.
class XmlNoExternalAccess {
 public:
  static void Install() { static XmlNoExternalAccess guard; }

 private:
  class FileMgr : public xercesc::XMLFileMgr {
   public:
    explicit FileMgr(xercesc::XMLFileMgr* inner) : inner_(inner) {}
    xercesc::FileHandle fileOpen(const XMLCh*, bool,
                                 xercesc::MemoryManager*) override {
      Fail("the XML parser opened a file");
    }
    xercesc::FileHandle fileOpen(const char*, bool,
                                 xercesc::MemoryManager*) override {
      Fail("the XML parser opened a file");
    }
    xercesc::FileHandle openStdIn(xercesc::MemoryManager*) override {
      Fail("the XML parser opened standard input");
    }
    void fileClose(xercesc::FileHandle f, xercesc::MemoryManager* m) override {
      inner_->fileClose(f, m);
    }
    void fileReset(xercesc::FileHandle f, xercesc::MemoryManager* m) override {
      inner_->fileReset(f, m);
    }
    XMLFilePos curPos(xercesc::FileHandle f,
                      xercesc::MemoryManager* m) override {
      return inner_->curPos(f, m);
    }
    XMLFilePos fileSize(xercesc::FileHandle f,
                        xercesc::MemoryManager* m) override {
      return inner_->fileSize(f, m);
    }
    XMLSize_t fileRead(xercesc::FileHandle f, XMLSize_t n, XMLByte* b,
                       xercesc::MemoryManager* m) override {
      return inner_->fileRead(f, n, b, m);
    }
    void fileWrite(xercesc::FileHandle f, XMLSize_t n, const XMLByte* b,
                   xercesc::MemoryManager* m) override {
      inner_->fileWrite(f, n, b, m);
    }
    XMLCh* getFullPath(const XMLCh* const p,
                       xercesc::MemoryManager* m) override {
      return inner_->getFullPath(p, m);
    }
    XMLCh* getCurrentDirectory(xercesc::MemoryManager* m) override {
      return inner_->getCurrentDirectory(m);
    }
    bool isRelative(const XMLCh* const p, xercesc::MemoryManager* m) override {
      return inner_->isRelative(p, m);
    }

   private:
    xercesc::XMLFileMgr* inner_;
  };

  class NetAccessor : public xercesc::XMLNetAccessor {
   public:
    const XMLCh* getId() const override { return kId; }
    xercesc::BinInputStream* makeNew(const xercesc::XMLURL&,
                                     const xercesc::XMLNetHTTPInfo*) override {
      Fail("the XML parser opened a network location");
    }

   private:
    static constexpr XMLCh kId[] = {u'g', u'u', u'a', u'r', u'd', 0};
  };

  XmlNoExternalAccess() {
    std::lock_guard<std::mutex> l(fmhost::XmlPlatformMutex());
    xercesc::XMLPlatformUtils::Initialize();
    xercesc::XMLPlatformUtils::fgFileMgr =
        new FileMgr(xercesc::XMLPlatformUtils::fgFileMgr);
    original_net_ = xercesc::XMLPlatformUtils::fgNetAccessor;
    xercesc::XMLPlatformUtils::fgNetAccessor = new NetAccessor;
  }

  xercesc::XMLNetAccessor* original_net_;  // kept reachable, never used
};

}  // namespace fmcc_fuzz

#endif  // FMCC_FUZZ_FUZZ_SUPPORT_H_
