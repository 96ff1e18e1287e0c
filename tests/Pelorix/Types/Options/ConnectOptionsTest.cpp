/*
 * Covers the defaults, equality and copying of the connection options. The WebRTC configuration is
 * held through a shared pointer and compared by pointer, so two option objects are equal only if
 * they share the same configuration object. copyWith builds a changed copy in which omitted,
 * nullopt or null arguments fall back to the original's values.
 */
#include <gtest/gtest.h>

#include "Pelorix/Extensions/WebRTCDefaults.h"
#include "Pelorix/Types/Options/ConnectOptions.h"

namespace pelorix::sdk {
namespace {

using platform::webrtc::RTCConfiguration;

TEST(ConnectOptions, Defaults) {
    ConnectOptions options;
    EXPECT_TRUE(options.autoSubscribe());
    EXPECT_FALSE(options.publishOnlyMode());
    EXPECT_EQ(options.protocolVersion(), ProtocolVersion::v8);
    const auto& configuration = options.rtcConfiguration();
    // Stops the test on null, since the lines below dereference the pointer.
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->sdpSemantics, platform::webrtc::RTCSdpSemantics::unifiedPlan);
    EXPECT_EQ(configuration->continualGatheringPolicy,
              platform::webrtc::RTCContinualGatheringPolicy::gatherContinually);
    EXPECT_EQ(configuration->candidateNetworkPolicy, platform::webrtc::RTCCandidateNetworkPolicy::all);
    EXPECT_EQ(configuration->tcpCandidatePolicy, platform::webrtc::RTCTcpCandidatePolicy::enabled);
    EXPECT_EQ(configuration->iceTransportPolicy, platform::webrtc::RTCIceTransportPolicy::all);
    // The default URLs sit together in a single server entry instead of one entry per URL.
    ASSERT_EQ(configuration->iceServers.size(), 1u);
    EXPECT_EQ(configuration->iceServers[0].urlStrings, defaultIceServers());
    EXPECT_EQ(defaultIceServers().size(), 2u);
}

TEST(ConnectOptions, ConfigurationsCompareByIdentity) {
    // Default construction creates a fresh configuration object, so two default instances differ.
    // Both temporaries live until the end of the statement, so their configurations cannot share
    // an address.
    EXPECT_NE(ConnectOptions(), ConnectOptions());
    EXPECT_NE(ConnectOptions().rtcConfiguration(), ConnectOptions().rtcConfiguration());

    auto shared = std::make_shared<RTCConfiguration>();
    ConnectOptions a(true, shared, "p", ProtocolVersion::v8);
    ConnectOptions b(true, shared, "p", ProtocolVersion::v8);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<ConnectOptions>{}(a), std::hash<ConnectOptions>{}(b));
    // Each of the next three checks changes a single argument of a, so a field left out of the
    // comparison would show up.
    EXPECT_NE(a, ConnectOptions(true, shared, "p", ProtocolVersion::v7));
    EXPECT_NE(a, ConnectOptions(false, shared, "p", ProtocolVersion::v8));
    EXPECT_NE(a, ConnectOptions(true, shared, std::nullopt, ProtocolVersion::v8));
    // Equal settings in a different object are a different configuration.
    EXPECT_NE(a, ConnectOptions(true, std::make_shared<RTCConfiguration>(*shared), "p", ProtocolVersion::v8));
    // A null configuration is replaced by the default one, which is why the result can be
    // dereferenced.
    EXPECT_EQ(ConnectOptions(true, nullptr).rtcConfiguration()->iceServers.size(), 1u);
}

TEST(ConnectOptions, CopyWith) {
    auto shared = std::make_shared<RTCConfiguration>();
    ConnectOptions original(false, shared, "publisher", ProtocolVersion::v8);

    // Null means "keep the current configuration", so copyWith cannot be used to clear it.
    auto lowered = original.copyWith(std::nullopt, nullptr, ProtocolVersion::v7);
    EXPECT_FALSE(lowered.autoSubscribe());
    EXPECT_EQ(lowered.rtcConfiguration(), shared);
    EXPECT_EQ(lowered.protocolVersion(), ProtocolVersion::v7);
    // The original was built with "publisher", yet the copy reports no publish-only mode: copyWith
    // does not carry this value over.
    EXPECT_FALSE(lowered.publishOnlyMode());

    auto other = std::make_shared<RTCConfiguration>();
    auto replaced = original.copyWith(true, other);
    EXPECT_TRUE(replaced.autoSubscribe());
    EXPECT_EQ(replaced.rtcConfiguration(), other);
    EXPECT_EQ(replaced.protocolVersion(), ProtocolVersion::v8);
}

}  // namespace
}  // namespace pelorix::sdk
