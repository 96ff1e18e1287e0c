#pragma once
// The declarative framework's adapter for a platform view. A conforming description type R
// provides, with ViewType a UIView subclass:
//     std::shared_ptr<ViewType> makeUIView(UIViewRepresentableContext<R>& context);
//     void updateUIView(ViewType& view, UIViewRepresentableContext<R>& context);
//     static void dismantleUIView(ViewType& view, Coordinator& coordinator);
// and the framework (here: RepresentableHost) calls them on the main queue. No conformer of this
// system makes a coordinator, so the framework's empty default one is passed.

#include <concepts>
#include <memory>

#include "platform/uikit/UIView.h"

namespace platform::declarativeui {

// The framework's default coordinator: nothing.
struct Coordinator {};

template <class R>
struct UIViewRepresentableContext {
    Coordinator coordinator;
};

template <class R>
concept UIViewRepresentable = requires(R r, UIViewRepresentableContext<R>& context, Coordinator& coordinator) {
    typename R::ViewType;
    requires std::derived_from<typename R::ViewType, platform::uikit::UIView>;
    { r.makeUIView(context) } -> std::convertible_to<std::shared_ptr<typename R::ViewType>>;
    r.updateUIView(std::declval<typename R::ViewType&>(), context);
    R::dismantleUIView(std::declval<typename R::ViewType&>(), coordinator);
};

}  // namespace platform::declarativeui
