#pragma once
// Drives one adapted platform view the way the declarative framework does, for tests and hosts
// without a UI framework: mount() makes the view from the first description and places it in a
// container view; update() hands a new description to the same view (the framework does this
// whenever it re-evaluates the host's views); unmount() dismantles the view and releases it. Every
// call runs its steps synchronously on the main queue. Which views a real framework re-renders,
// how it lays them out (size proposals) and what system controls do on a tap are not imitated:
// the container gives the view its own bounds, and the host records what happened.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/declarativeui/UIViewRepresentable.h"
#include "platform/dispatch/DispatchQueue.h"

namespace platform::declarativeui {

template <UIViewRepresentable R>
class RepresentableHost {
public:
    using ViewType = typename R::ViewType;

    explicit RepresentableHost(platform::uikit::CGRect bounds = platform::uikit::CGRect(0, 0, 320, 240))
        : container_(onMain([&] { return std::make_shared<platform::uikit::UIView>(bounds); })) {}
    ~RepresentableHost() {
        if (view_) unmount();
    }

    // Makes the view from `description` (makeUIView) and shows it in the container.
    std::shared_ptr<ViewType> mount(R description) {
        return onMain([&] {
            description_.emplace(std::move(description));
            view_ = description_->makeUIView(context_);
            if (view_) {
                view_->setFrame(container_->bounds());
                container_->addSubview(view_);
            }
            ++makes_;
            return view_;
        });
    }

    // Replaces the description; the view is updated with the new one (updateUIView). The old
    // description is released afterwards, as the framework drops it.
    void update(R description) {
        onMain([&] {
            if (!view_) return;
            [[maybe_unused]] std::optional<R> old = std::move(description_);
            description_.emplace(std::move(description));
            description_->updateUIView(*view_, context_);
            ++updates_;
        });
    }

    // Dismantles the view (R::dismantleUIView), takes it out of the container and releases it
    // and the description.
    void unmount() {
        onMain([&] {
            if (!view_) return;
            R::dismantleUIView(*view_, context_.coordinator);
            view_->removeFromSuperview();
            view_.reset();
            description_.reset();
        });
    }

    const std::shared_ptr<platform::uikit::UIView>& container() const { return container_; }
    std::shared_ptr<ViewType> view() const {
        return onMain([&] { return view_; });
    }
    uint64_t makes() const { return makes_; }
    uint64_t updates() const { return updates_; }

private:
    template <class F>
    static auto onMain(F&& fn) {
        return platform::dispatch::DispatchQueue::main()->sync(std::forward<F>(fn));
    }

    UIViewRepresentableContext<R> context_;
    std::shared_ptr<platform::uikit::UIView> container_;
    std::optional<R> description_;
    std::shared_ptr<ViewType> view_;
    uint64_t makes_ = 0;
    uint64_t updates_ = 0;
};

}  // namespace platform::declarativeui
