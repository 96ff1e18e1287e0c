/*
 * Runs the stored callback at most once, emptying it before the call.
 */
#include "platform/combine/AnyCancellable.h"

namespace platform::combine {

AnyCancellable::~AnyCancellable() { cancel(); }

void AnyCancellable::cancel() {
    if (auto fn = std::exchange(cancel_, nullptr)) fn();
}

}  // namespace platform::combine
