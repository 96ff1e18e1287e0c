#pragma once
// A message value whose fields live in one heap object that copies share until one of them is
// written (copy on write). Copying costs one reference count; the first write through mutate()
// into a shared value copies the message first, so other copies never see it. Every new value
// starts on one process-wide default object, which is therefore never written.
//
// JoinResponse and RTPStats travel this way (SharedJoinResponse, SharedRTPStats); any message can.
// Values are used like the message itself: a value may be read from several threads at once; a
// write (mutate) needs exclusive use of that one value; copies may go to other threads freely.

#include <memory>
#include <utility>

#include "Pelorix/Protos/MessageEquality.h"
#include "Pelorix/Protos/pelorix_models.pb.h"
#include "Pelorix/Protos/pelorix_rtc.pb.h"

namespace pelorix {

template <SchemaMessage M>
class SharedMessage {
 public:
  SharedMessage() : storage_(defaultStorage()) {}
  explicit SharedMessage(M message) : storage_(std::make_shared<M>(std::move(message))) {}

  const M& get() const { return *storage_; }
  const M& operator*() const { return *storage_; }
  const M* operator->() const { return storage_.get(); }

  // The message for writing; takes a private copy first when the storage is shared.
  M& mutate() {
    if (storage_.use_count() != 1) storage_ = std::make_shared<M>(*storage_);
    return *storage_;
  }

  bool sharesStorageWith(const SharedMessage& other) const { return storage_ == other.storage_; }

  // Values on one storage are equal without looking at the fields (even a NaN field); otherwise
  // the messages are compared.
  friend bool operator==(const SharedMessage& a, const SharedMessage& b) {
    return a.storage_ == b.storage_ || messagesEqual(*a.storage_, *b.storage_);
  }

 private:
  static const std::shared_ptr<M>& defaultStorage() {
    static const std::shared_ptr<M> instance = std::make_shared<M>();  // thread-safe once
    return instance;
  }

  std::shared_ptr<M> storage_;
};

using SharedJoinResponse = SharedMessage<JoinResponse>;
using SharedRTPStats = SharedMessage<RTPStats>;

}  // namespace pelorix

template <pelorix::SchemaMessage M>
struct std::hash<pelorix::SharedMessage<M>> {
  std::size_t operator()(const pelorix::SharedMessage<M>& m) const {
    return pelorix::messageHash(*m);
  }
};
