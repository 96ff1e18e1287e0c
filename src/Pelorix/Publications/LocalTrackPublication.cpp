#include "Pelorix/Publications/LocalTrackPublication.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "Pelorix/Core/SignalClient.h"
#include "Pelorix/Extensions/RTCDescriptions.h"
#include "Pelorix/Participant/Participant.h"
#include "Pelorix/Participant/ParticipantInternals.h"
#include "Pelorix/Protos/MessageText.h"
#include "Pelorix/Support/Utils.h"
#include "Pelorix/Track/Capturers/VideoCapturer.h"
#include "Pelorix/Track/Local/LocalVideoTrack.h"
#include "Pelorix/Track/LocalTrack.h"
#include "Pelorix/Track/TrackInternals.h"
#include "Pelorix/Types/Errors.h"
#include "platform/webrtc/RTCRtpSender.h"
#include "platform/webrtc/RTCRtpTransceiver.h"

namespace pelorix::sdk {

namespace {
using platform::webrtc::RTCRtpEncodingParameters;
using platform::webrtc::RTCRtpParameters;

constexpr double kRecomputeDebounceSeconds = 0.1;

// The layer id of a subscribed quality; none for OFF and values outside the enum.
std::optional<std::string> layerId(int quality) {
    switch (quality) {
        case pelorix::LOW: return "q";
        case pelorix::MEDIUM: return "h";
        case pelorix::HIGH: return "f";
        default: return std::nullopt;
    }
}

std::string qualityName(int quality) {
    switch (quality) {
        case pelorix::LOW: return "low";
        case pelorix::MEDIUM: return "medium";
        case pelorix::HIGH: return "high";
        case pelorix::OFF: return "off";
        default: return std::to_string(quality);
    }
}

std::string encodingsText(const std::vector<RTCRtpEncodingParameters>& encodings) {
    std::string text = "[";
    for (size_t i = 0; i < encodings.size(); ++i) text += (i ? ", " : "") + description(encodings[i]);
    return text + "]";
}

std::string boolText(bool value) { return value ? "true" : "false"; }
}  // namespace

std::shared_ptr<LocalTrackPublication> LocalTrackPublication::make(const TrackInfo& info,
                                                                   const std::shared_ptr<Track>& track,
                                                                   const std::shared_ptr<Participant>& participant) {
    auto publication = std::make_shared<LocalTrackPublication>(Passkey{}, info, participant);
    publication->finishCreation(info, track);
    return publication;
}

LocalTrackPublication::LocalTrackPublication(Passkey, const TrackInfo& info,
                                             const std::shared_ptr<Participant>& participant)
    : TrackPublication(info, participant) {}

LocalTrackPublication::~LocalTrackPublication() {
    log();
    std::lock_guard lock(debounceMutex_);
    if (auto item = debounceWorkItem_.lock()) item->cancel();
}

// --- Mute, suspend ------------------------------------------------------------------------------

// Each of the four decides from the mark and the track's wish and then asks the track for its
// change as one step under muteMutex_: the track notes the wish as it is asked and runs the changes
// in the order asked, so the last of them (a user's switch above all) wins. Apart, a suspend() that
// found the track unmuted could mark it after the user's mute, and its resume() then unmute it; or a
// resume() that took the mark could ask its unmute after the user's mute.

Promise<void> LocalTrackPublication::mute() {
    auto attached = track();
    auto* local = dynamic_cast<LocalTrack*>(attached.get());
    if (!local) return Promise<void>::rejected(InternalError::state("track is nil or not a LocalTrack"));
    std::lock_guard lock(muteMutex_);
    // The track itself knows whether it is as asked: a change of its still under way is not.
    suspended_ = false;
    return local->mute();
}

Promise<void> LocalTrackPublication::unmute() {
    auto attached = track();
    auto* local = dynamic_cast<LocalTrack*>(attached.get());
    if (!local) return Promise<void>::rejected(InternalError::state("track is nil or not a LocalTrack"));
    std::lock_guard lock(muteMutex_);
    suspended_ = false;
    return local->unmute();
}

Promise<void> LocalTrackPublication::suspend() {
    auto attached = track();
    auto* local = dynamic_cast<LocalTrack*>(attached.get());
    std::lock_guard lock(muteMutex_);
    // Muted, or about to be: nothing of the user's to hold back.
    if (attached && TrackInternals::mutedWanted(*attached)) return Promise<void>::fulfilled();
    if (!local) return Promise<void>::rejected(InternalError::state("track is nil or not a LocalTrack"));
    // Marked before the mute is under way: a resume() that comes before it finishes undoes it (the
    // track runs its changes in order), where a mark set on its completion would be found by nothing.
    suspended_ = true;
    return local->mute();
}

Promise<void> LocalTrackPublication::resume() {
    auto attached = track();
    auto* local = dynamic_cast<LocalTrack*>(attached.get());
    std::lock_guard lock(muteMutex_);
    if (!suspended_.exchange(false)) return Promise<void>::fulfilled();
    if (!local) return Promise<void>::rejected(InternalError::state("track is nil or not a LocalTrack"));
    return local->unmute();
}

void LocalTrackPublication::markSuspended(bool suspended) {
    std::lock_guard lock(muteMutex_);
    suspended_ = suspended;
}

// --- Track and capturer -------------------------------------------------------------------------

std::shared_ptr<Track> LocalTrackPublication::set(const std::shared_ptr<Track>& track) {
    auto old = TrackPublication::set(track);
    auto self = std::shared_ptr<VideoCapturerDelegate>(std::static_pointer_cast<LocalTrackPublication>(shared_from_this()));
    if (auto oldVideo = std::dynamic_pointer_cast<LocalVideoTrack>(old)) {
        if (auto capturer = oldVideo->capturer()) capturer->remove(self);
    }
    if (auto newVideo = std::dynamic_pointer_cast<LocalVideoTrack>(track)) {
        if (auto capturer = newVideo->capturer()) capturer->add(self);
    }
    return old;
}

void LocalTrackPublication::capturerDidUpdateDimensions(VideoCapturer&, const std::optional<Dimensions>&) {
    shouldRecomputeSenderParameters();
}

void LocalTrackPublication::shouldRecomputeSenderParameters() {
    std::function<void()> trigger;
    {
        std::lock_guard lock(debounceMutex_);
        if (!debounce_) {
            std::weak_ptr<TrackPublication> weak = weak_from_this();
            debounce_ = Utils::createDebounceFunc(
                queue(), kRecomputeDebounceSeconds,
                [weak](const std::shared_ptr<platform::dispatch::DispatchWorkItem>& item) {
                    auto self = std::static_pointer_cast<LocalTrackPublication>(weak.lock());
                    if (!self) return;
                    std::lock_guard lock(self->debounceMutex_);
                    self->debounceWorkItem_ = item;
                },
                [weak] {
                    if (auto self = std::static_pointer_cast<LocalTrackPublication>(weak.lock())) {
                        self->recomputeSenderParameters();
                    }
                });
        }
        trigger = debounce_;
    }
    // Outside the lock: the work-item callback takes it again.
    trigger();
}

// --- Sender parameters --------------------------------------------------------------------------

namespace {

struct SenderWrite {
    std::vector<std::string> lines;  // the log lines of the change that was written (or refused last)
    std::exception_ptr error;        // of the last write; null when it succeeded or nothing was written
};

// Reads the sender's parameters, lets `change` edit them (it answers whether to write, and collects
// its log lines) and writes them back. libwebrtc refuses a write as stale when the parameters were
// read elsewhere in between (statistics, a negotiation): the change is then made again on a fresh
// read, up to three tries. Any other refusal is final. Only the last try's lines are kept, so the
// caller logs each change once.
SenderWrite writeSenderParameters(platform::webrtc::RTCRtpSender& sender,
                                  const std::function<bool(RTCRtpParameters&, std::vector<std::string>&)>& change) {
    constexpr int tries = 3;
    SenderWrite result;
    for (int attempt = 1;; ++attempt) {
        auto parameters = sender.parameters();
        result.lines.clear();
        if (!change(parameters, result.lines)) {
            result.error = nullptr;
            return result;
        }
        result.error = sender.setParameters(parameters);
        if (!result.error || attempt == tries || !platform::webrtc::RTCRtpSender::isStaleWrite(result.error)) {
            return result;
        }
    }
}

}  // namespace

void LocalTrackPublication::recomputeSenderParameters() {
    auto videoTrack = std::dynamic_pointer_cast<LocalVideoTrack>(track());
    if (!videoTrack) return;
    auto sender = videoTrack->sender();
    if (!sender) return;
    auto capturer = videoTrack->capturer();
    auto dimensions = capturer ? capturer->dimensions() : std::nullopt;
    if (!dimensions) {
        log("Cannot re-compute sender parameters without dimensions", LogLevel::warning);
        return;
    }
    auto participant = this->participant();
    if (!participant) {
        log("Participant is nil", LogLevel::warning);
        return;
    }
    log("Re-computing sender parameters, dimensions: " + dimensions->description());

    auto room = ParticipantInternals::roomInterface(*participant);
    VideoPublishOptions options = room ? room->roomOptions().defaultVideoPublishOptions() : VideoPublishOptions();
    if (auto own = videoTrack->publishOptionsValue(); own && std::holds_alternative<VideoPublishOptions>(*own)) {
        options = std::get<VideoPublishOptions>(*own);
    }
    auto computed =
        Utils::computeEncodings(*dimensions, options, videoTrack->source() == Track::Source::screenShareVideo);
    log("Computed encodings: " + encodingsText(computed));

    auto lastSubscribedQualities = lastSubscribedQualities_;
    auto write = writeSenderParameters(*sender, [&](RTCRtpParameters& parameters, std::vector<std::string>& lines) {
        for (auto& encoding : parameters.encodings) {
            auto match = std::find_if(computed.begin(), computed.end(),
                                      [&](const RTCRtpEncodingParameters& c) { return c.rid == encoding.rid; });
            if (match != computed.end()) {
                encoding.isActive = match->isActive;
                encoding.scaleResolutionDownBy = match->scaleResolutionDownBy;
                encoding.maxBitrateBps = match->maxBitrateBps;
                encoding.maxFramerate = match->maxFramerate;
            } else {
                encoding.isActive = false;
                encoding.scaleResolutionDownBy.reset();
                encoding.maxBitrateBps.reset();
                encoding.maxFramerate.reset();
            }
        }
        // What dynacast switched off stays off: the size change only brings new limits (and may
        // switch off a layer the new size has no room for, which no subscription switches on again).
        if (lastSubscribedQualities) {
            std::vector<SubscribedQuality> unwanted;
            for (const auto& entry : *lastSubscribedQualities) {
                if (!entry.enabled()) unwanted.push_back(entry);
            }
            // A single encoding follows the first entry of the update.
            bool singleOff = parameters.encodings.size() == 1 && !lastSubscribedQualities->empty() &&
                             !lastSubscribedQualities->front().enabled();
            if (parameters.encodings.size() != 1) {
                applySubscribedQualities(parameters, unwanted, [&lines](const std::string& line) { lines.push_back(line); });
            } else if (singleOff && parameters.encodings.front().isActive) {
                parameters.encodings.front().isActive = false;
                lines.push_back("setting layer " + qualityName(lastSubscribedQualities->front().quality()) + " to false");
            }
        }
        return true;
    });
    for (const auto& line : write.lines) log(line, LogLevel::info);
    if (write.error) log("Failed to set sender parameters, error: " + errorDescription(write.error), LogLevel::error);
    auto applied = sender->parameters();
    log("Using encodings: " + encodingsText(applied.encodings) + ", degradationPreference: " +
        (applied.degradationPreference ? std::to_string(static_cast<int>(*applied.degradationPreference))
                                       : std::string("nil")));

    auto layers = dimensions->videoLayers(computed);
    std::string layersText;
    for (const auto& layer : layers) layersText += (layersText.empty() ? "" : ", ") + pelorix::description(layer);
    log("Using encodings layers: " + layersText);

    auto trackSid = videoTrack->sid();
    if (!trackSid || !room) return;
    std::weak_ptr<TrackPublication> weak = weak_from_this();
    room->sendUpdateVideoLayers(*trackSid, layers).catchError(queue(), [weak](std::exception_ptr) {
        if (auto self = weak.lock()) self->log("Failed to send update video layers", LogLevel::error);
    });
}

Promise<void> LocalTrackPublication::setSubscribedQualities(std::vector<SubscribedQuality> qualities) {
    auto self = std::static_pointer_cast<LocalTrackPublication>(shared_from_this());
    return Promise<void>::fulfilled().then(queue(), [self, qualities = std::move(qualities)] {
        self->lastSubscribedQualities_ = qualities;
        auto videoTrack = std::dynamic_pointer_cast<LocalVideoTrack>(self->track());
        auto sender = videoTrack ? videoTrack->sender() : nullptr;
        if (!sender) return;
        auto write = writeSenderParameters(*sender, [&](RTCRtpParameters& parameters, std::vector<std::string>& lines) {
            return applySubscribedQualities(parameters, qualities,
                                            [&lines](const std::string& line) { lines.push_back(line); });
        });
        for (const auto& line : write.lines) self->log(line, LogLevel::info);
        if (write.error) {
            self->log("Failed to set sender parameters, error: " + errorDescription(write.error), LogLevel::error);
        }
    });
}

bool LocalTrackPublication::applySubscribedQualities(RTCRtpParameters& parameters,
                                                     const std::vector<SubscribedQuality>& qualities,
                                                     const std::function<void(const std::string&)>& log) {
    bool changed = false;
    for (const auto& entry : qualities) {
        auto rid = layerId(entry.quality());
        if (!rid) continue;
        auto encoding = std::find_if(parameters.encodings.begin(), parameters.encodings.end(),
                                     [&](const RTCRtpEncodingParameters& e) { return e.rid && *e.rid == *rid; });
        if (encoding == parameters.encodings.end()) continue;
        if (encoding->isActive == entry.enabled()) continue;
        encoding->isActive = entry.enabled();
        log("setting layer " + qualityName(entry.quality()) + " to " + boolText(entry.enabled()));
        changed = true;
    }
    // A track sent as one stream follows the first entry, whatever its quality.
    if (parameters.encodings.size() == 1 && !qualities.empty()) {
        auto& only = parameters.encodings.front();
        const auto& first = qualities.front();
        if (only.isActive != first.enabled()) {
            only.isActive = first.enabled();
            log("setting layer " + qualityName(first.quality()) + " to " + boolText(first.enabled()));
            return true;
        }
    }
    return changed;
}

}  // namespace pelorix::sdk
