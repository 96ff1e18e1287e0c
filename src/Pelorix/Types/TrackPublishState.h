#pragma once

#include <exception>
#include <memory>

namespace pelorix::sdk {

class LocalTrackPublication;

// The publish state of a local track as observable wrappers show it. Equality compares the case
// only.
class TrackPublishState {
public:
    enum class Kind { notPublished, busy, published };

    static TrackPublishState notPublished(std::exception_ptr error = nullptr) {
        TrackPublishState state(Kind::notPublished);
        state.error_ = std::move(error);
        return state;
    }
    static TrackPublishState busy(bool isPublishing) {
        TrackPublishState state(Kind::busy);
        state.isPublishing_ = isPublishing;
        return state;
    }
    static TrackPublishState published(std::shared_ptr<LocalTrackPublication> publication) {
        TrackPublishState state(Kind::published);
        state.publication_ = std::move(publication);
        return state;
    }

    Kind kind() const { return kind_; }
    bool isBusy() const { return kind_ == Kind::busy; }
    bool isPublished() const { return kind_ == Kind::published; }
    // Payloads: the error of notPublished, the flag of busy, the publication of published.
    const std::exception_ptr& error() const { return error_; }
    bool isPublishing() const { return isPublishing_; }
    const std::shared_ptr<LocalTrackPublication>& publication() const { return publication_; }

    bool operator==(const TrackPublishState& other) const { return kind_ == other.kind_; }

private:
    explicit TrackPublishState(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::exception_ptr error_;
    bool isPublishing_ = false;
    std::shared_ptr<LocalTrackPublication> publication_;
};

}  // namespace pelorix::sdk
