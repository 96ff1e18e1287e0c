// Copy-on-write message values: copies share one storage until one of them is written.

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Pelorix/Protos/MessageCodec.h"
#include "Pelorix/Protos/SharedMessage.h"

namespace pelorix {
namespace {

// Checks the sharing rules of the message wrappers through storage identity, content and hashes.
// Reads go through get() or ->, and writes through mutate(), which must first give the value its
// own storage if another holder shares it. The last test repeats this with eight threads copying
// from one source.
TEST(SharedMessage, NewValuesShareTheNeverWrittenDefault) {
  SharedJoinResponse a;
  SharedJoinResponse b;
  EXPECT_TRUE(a.sharesStorageWith(b));
  a.mutate().set_server_version("1.2");
  EXPECT_FALSE(a.sharesStorageWith(b));
  EXPECT_EQ(b->server_version(), "");
  // A value created after the write still reads as empty, so mutate() did not write into the
  // common default.
  EXPECT_EQ(SharedJoinResponse()->server_version(), "");
}

TEST(SharedMessage, WritingACopyLeavesTheSourceUnchanged) {
  SharedJoinResponse source(JoinResponse{});
  source.mutate().add_other_participants()->set_sid("p1");
  SharedJoinResponse copy = source;
  EXPECT_TRUE(copy.sharesStorageWith(source));
  EXPECT_EQ(&copy.get(), &source.get());

  copy.mutate().mutable_other_participants(0)->set_sid("p2");
  EXPECT_EQ(source->other_participants(0).sid(), "p1");
  EXPECT_EQ(copy->other_participants(0).sid(), "p2");
  EXPECT_FALSE(copy == source);
}

TEST(SharedMessage, SoleHolderWritesInPlace) {
  // Starting from an explicit message gives the value its own storage. A default-constructed one
  // would share the common default and could not be written in place.
  SharedRTPStats stats(RTPStats{});
  const RTPStats* before = &stats.get();
  stats.mutate().set_packets(3);
  EXPECT_EQ(&stats.get(), before);
}

TEST(SharedMessage, SharedStorageIsEqualEvenWithNaN) {
  RTPStats withNaN;
  // NaN differs from itself, so comparing fields would call a copy unequal to its source. Equality
  // must therefore accept identical storage first.
  withNaN.set_packet_loss_percentage(std::numeric_limits<float>::quiet_NaN());
  SharedRTPStats source(withNaN);
  SharedRTPStats copy = source;
  EXPECT_TRUE(copy == source);
  // A separately made value holding the same NaN is compared field by field.
  EXPECT_FALSE(SharedRTPStats(withNaN) == source);
}

TEST(SharedMessage, EqualContentOnDifferentStorageIsEqualAndHashesAlike) {
  JoinResponse join;
  join.set_ping_interval(5);
  SharedJoinResponse a(join), b(join);
  EXPECT_FALSE(a.sharesStorageWith(b));
  EXPECT_TRUE(a == b);
  // Equal values must hash alike or unordered containers would miss them, so the hash has to
  // follow content, not the storage address.
  EXPECT_EQ(std::hash<SharedJoinResponse>{}(a), std::hash<SharedJoinResponse>{}(b));
}

TEST(SharedMessage, DecodingIntoASharedValueCopiesFirst) {
  SharedJoinResponse source(JoinResponse{});
  source.mutate().set_server_region("eu");
  SharedJoinResponse target = source;
  // 0x50 is 10 * 8 + 0, ping_timeout as a varint, and 0x0f is 15. mutate() separates target before
  // the decoder gets its reference.
  ASSERT_TRUE(decodeBinaryInto(target.mutate(), std::string("\x50\x0f", 2)));
  EXPECT_EQ(target->ping_timeout(), 15);
  EXPECT_EQ(source->server_region(), "eu");
  EXPECT_EQ(source->ping_timeout(), 0);
}

TEST(SharedMessage, CopiesWrittenOnOtherThreadsNeverTouchTheSource) {
  JoinResponse join;
  for (int i = 0; i < 50; ++i) join.add_other_participants()->set_sid("p" + std::to_string(i));
  const SharedJoinResponse source(join);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // vector never reallocates.
  std::vector<SharedJoinResponse> results(8);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      SharedJoinResponse copy = source;
      for (int i = 0; i < 200; ++i) {
        SharedJoinResponse again = copy;
        // copy still holds the same storage here, so this write has to separate the two in each of
        // the 200 rounds.
        again.mutate().set_ping_timeout(t);
        copy = again;
      }
      results[t] = copy;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(source->ping_timeout(), 0);
  EXPECT_EQ(source->other_participants_size(), 50);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(results[t]->ping_timeout(), t);
    EXPECT_EQ(results[t]->other_participants_size(), 50);
  }
}

}  // namespace
}  // namespace pelorix
