#pragma once
// Adapts one of the room client's platform views to the declarative framework's view adapter.
// A conformer derives from NativeViewRepresentable<Conformer, ViewType> and provides
//     std::shared_ptr<ViewType> makeView(Context& context);
//     void updateView(ViewType& view, Context& context);
//     static void dismantleView(ViewType& view, platform::declarativeui::Coordinator& coordinator);
// The adapter's three operations call them with the same arguments; everything else is the
// framework's default. The framework calls them on the main queue.

#include <memory>

#include "platform/declarativeui/UIViewRepresentable.h"

namespace pelorix::sdk {

template <class Conformer, class View>
class NativeViewRepresentable {
public:
    using ViewType = View;
    using Context = platform::declarativeui::UIViewRepresentableContext<Conformer>;

    std::shared_ptr<ViewType> makeUIView(Context& context) { return self().makeView(context); }
    void updateUIView(ViewType& view, Context& context) { self().updateView(view, context); }
    static void dismantleUIView(ViewType& view, platform::declarativeui::Coordinator& coordinator) {
        Conformer::dismantleView(view, coordinator);
    }

private:
    Conformer& self() { return static_cast<Conformer&>(*this); }
};

}  // namespace pelorix::sdk
