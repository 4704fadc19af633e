#include "service/part_hash.h"

#include <algorithm>
#include <string>
#include <utility>

#include <openssl/evp.h>

#include "base/hex.h"

namespace service {
namespace {

// One read of the file: large enough that the reads cost little beside the hash,
// small enough to stay in the processor's cache between reading and hashing.
constexpr size_t kReadSize = 512 * 1024;
// The thread, once it has caught up with the write, is woken again only when
// this much more is final (or when the sum is asked for): it is faster than
// the copy, and a wake-up for every piece written costs both threads a system
// call and a switch. The bytes it then reads back are still in the processor's
// last-level cache.
constexpr int64_t kWakeBytes = 8 * static_cast<int64_t>(kReadSize);

// Reads exactly n bytes at off; false when the file ends first or reading fails.
bool readAt(const base::File& f, char* buf, size_t n, int64_t off) {
  while (n > 0) {
    auto got = f.readAt(buf, n, off);
    if (!got || *got == 0) return false;
    buf += *got;
    n -= *got;
    off += static_cast<int64_t>(*got);
  }
  return true;
}

}  // namespace

PartHasher::PartHasher() : md_(EVP_MD_CTX_new()) { thread_ = std::thread([this] { run(); }); }

PartHasher::~PartHasher() {
  {
    base::Lock lk(mu_);
    stop_ = true;
  }
  cv_.notifyAll();
  thread_.join();
  EVP_MD_CTX_free(md_);
}

void PartHasher::restartLocked() {
  gen_++;
  hashed_ = 0;
  reset_ = true;
  failed_ = false;
}

void PartHasher::follow(base::File file, int64_t final) {
  auto st = file.info();
  bool known = st.has_value();
  {
    base::Lock lk(mu_);
    // Only a file that grew since it was last followed still begins with the
    // bytes already hashed.
    if (!known || !fd_ || st->volume != volume_ || st->index != index_ || final < final_ || failed_) restartLocked();
    fd_ = std::make_shared<base::File>(std::move(file));
    volume_ = known ? st->volume : 0;
    index_ = known ? st->index : 0;
    final_ = final;
    if (!known) failed_ = true;
  }
  cv_.notifyAll();
}

void PartHasher::forget() {
  base::Lock lk(mu_);
  restartLocked();
  fd_.reset();
  final_ = 0;
}

void PartHasher::grow(int64_t final) {
  bool wake = false;
  {
    base::Lock lk(mu_);
    final_ = final;
    wake = idle_ && final_ - hashed_ >= kWakeBytes;
  }
  if (wake) cv_.notifyAll();
}

std::optional<PartHasher::Sum> PartHasher::finish() {
  base::Lock lk(mu_);
  cv_.notifyAll();  // the thread may be waiting for fewer than kWakeBytes
  cv_.wait(mu_, [&]() VK_REQUIRES(mu_) { return !busy_ && (failed_ || !fd_ || hashed_ >= final_); });
  if (failed_ || hashed_ != final_ || !md_) return std::nullopt;
  if (reset_) {
    if (EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) return std::nullopt;
    reset_ = false;
  }
  // The state stays as it is, so that more bytes could follow.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = copy && EVP_MD_CTX_copy_ex(copy, md_) == 1 && EVP_DigestFinal_ex(copy, sum, &len) == 1;
  EVP_MD_CTX_free(copy);
  if (!ok) return std::nullopt;
  return Sum{.count = hashed_, .digest = base::hexLower(sum, len)};
}

void PartHasher::run() {
  std::string buf(kReadSize, '\0');
  base::Lock lk(mu_);
  for (;;) {
    idle_ = true;
    cv_.wait(mu_, [&]() VK_REQUIRES(mu_) { return stop_ || (fd_ && !failed_ && hashed_ < final_); });
    idle_ = false;
    if (stop_) return;
    if (reset_) {
      if (!md_ || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) {
        failed_ = true;
        cv_.notifyAll();
        continue;
      }
      reset_ = false;
    }
    const uint64_t gen = gen_;
    const std::shared_ptr<base::File> fd = fd_;
    const int64_t from = hashed_;
    const size_t n = static_cast<size_t>(std::min<int64_t>(final_ - hashed_, kReadSize));
    busy_ = true;
    lk.unlock();
    // A restart meanwhile voids this read; the state it updates is reset before
    // it is used again.
    bool ok = readAt(*fd, buf.data(), n, from) && EVP_DigestUpdate(md_, buf.data(), n) == 1;
    lk.lock();
    busy_ = false;
    if (gen == gen_) {
      if (ok) hashed_ += static_cast<int64_t>(n);
      else failed_ = true;
    }
    cv_.notifyAll();
  }
}

}  // namespace service
