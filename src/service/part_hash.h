// The SHA-256 of a partial download, kept up to date on a thread of its own while
// the file grows, so that the package is verified without a second pass over it.
//
// The write path says how far the file is final; the hasher reads those bytes
// back from the file (just written, so from the page cache) and hashes them. The
// digest is therefore always that of the bytes on disk, and the copy never waits
// for the hash. Whatever the hasher cannot be sure of, it hashes again from the
// file's first byte.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/mutex.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace service {

class PartHasher {
 public:
  // Byte count and SHA-256 (lower-case hex) of the hashed part.
  struct Sum {
    int64_t count = 0;
    std::string digest;
  };

  PartHasher();
  // Stops the thread after the read it is doing.
  ~PartHasher();
  PartHasher(const PartHasher&) = delete;
  PartHasher& operator=(const PartHasher&) = delete;

  // From now on the file behind file (open for reading) is the one to hash; its
  // first `final` bytes are final. What was hashed so far is kept when it is the
  // same file as before and no shorter than what was final before; otherwise
  // hashing starts over at the first byte.
  void follow(base::File file, int64_t final);
  // The file is about to be cut or removed: everything hashed so far is dropped.
  void forget();
  // The followed file's first `final` bytes are final now (it only grows).
  void grow(int64_t final);
  // Waits until every final byte is hashed. None when the file could not be
  // read back as far as it was said to be final.
  std::optional<Sum> finish();

 private:
  void run();
  void restartLocked() VK_REQUIRES(mu_);

  base::Mutex mu_;
  base::CondVar cv_;
  std::shared_ptr<base::File> fd_ VK_GUARDED_BY(mu_);  // shared with a read in progress
  uint64_t volume_ VK_GUARDED_BY(mu_) = 0;
  uint64_t index_ VK_GUARDED_BY(mu_) = 0;
  int64_t final_ VK_GUARDED_BY(mu_) = 0;   // bytes of the file that are final
  int64_t hashed_ VK_GUARDED_BY(mu_) = 0;  // bytes of it in the digest state
  bool reset_ VK_GUARDED_BY(mu_) = true;   // the digest state must start afresh before the next byte
  bool failed_ VK_GUARDED_BY(mu_) = false;  // the file ended before `final_`, or reading failed
  bool busy_ VK_GUARDED_BY(mu_) = false;    // the thread is reading and hashing outside the lock
  bool idle_ VK_GUARDED_BY(mu_) = false;    // the thread waits for work
  bool stop_ VK_GUARDED_BY(mu_) = false;
  uint64_t gen_ VK_GUARDED_BY(mu_) = 0;     // counts restarts; a read of an older one is void
  // The digest state: the thread's while busy_, otherwise under mu_.
  evp_md_ctx_st* md_ = nullptr;

  std::thread thread_;
};

}  // namespace service
