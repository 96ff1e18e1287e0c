#include "platform/coreimage/ImageBufferPool.h"

#include <map>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/mat.hpp>

#include "platform/dispatch/ThreadAnnotations.h"

namespace platform::coreimage {

namespace {

// Blocks under this size come from OpenCV's usual allocator path (fastMalloc) and are not kept.
constexpr size_t kPooledMinimum = 256 * 1024;
// The most the pool holds for reuse: a few 1080p BGRA frames.
constexpr size_t kCachedMaximum = 64 * 1024 * 1024;

class PooledMatAllocator final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    // Row-major layout: each dimension's step is the byte size of the dimensions after it, unless the
    // caller's own memory comes with steps of its own.
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step) {
        if (data0 && step[i] != cv::Mat::AUTO_STEP) {
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= static_cast<size_t>(sizes[i]);
    }
    auto* u = new cv::UMatData(this);
    u->size = total;
    if (data0) {
      u->data = u->origdata = static_cast<uchar*>(data0);
      u->flags |= cv::UMatData::USER_ALLOCATED;
    } else {
      u->data = u->origdata = take(total);
    }
    return u;
  }

  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) give(u->origdata, u->size);
    u->origdata = nullptr;
    delete u;
  }

  size_t cachedBytes() const {
    std::lock_guard lock(mutex_);
    return cached_;
  }

 private:
  uchar* take(size_t size) const {
    if (size >= kPooledMinimum) {
      std::lock_guard lock(mutex_);
      auto it = free_.find(size);
      if (it != free_.end() && !it->second.empty()) {
        uchar* block = it->second.back();
        it->second.pop_back();
        cached_ -= size;
        return block;
      }
    }
    return static_cast<uchar*>(cv::fastMalloc(size));
  }

  void give(uchar* block, size_t size) const {
    if (!block) return;
    if (size >= kPooledMinimum) {
      std::lock_guard lock(mutex_);
      if (cached_ + size <= kCachedMaximum) {
        free_[size].push_back(block);
        cached_ += size;
        return;
      }
    }
    cv::fastFree(block);
  }

  mutable platform::Mutex mutex_;
  mutable std::map<size_t, std::vector<uchar*>> free_ GUARDED_BY(mutex_);  // by byte size
  mutable size_t cached_ GUARDED_BY(mutex_) = 0;
};

// Lives until the process ends: matrices freed during exit still return to it.
PooledMatAllocator& pool() {
  static auto* allocator = new PooledMatAllocator();
  return *allocator;
}

}  // namespace

void installImageBufferPool() {
  static std::once_flag once;
  std::call_once(once, [] { cv::Mat::setDefaultAllocator(&pool()); });
}

size_t imageBufferPoolCachedBytes() { return pool().cachedBytes(); }

}  // namespace platform::coreimage
