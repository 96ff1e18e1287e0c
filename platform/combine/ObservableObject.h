#pragma once
// An object whose observers learn that it is about to change: objectWillChange() sends one bare
// signal before each change (a Published property does so on every assignment; the object may send
// it itself). Signals go out on the thread that makes the change.

#include "platform/combine/PassthroughSubject.h"

namespace platform::combine {

using ObservableObjectPublisher = PassthroughSubject<void>;

class ObservableObject {
public:
    virtual ~ObservableObject() = default;
    ObservableObjectPublisher& objectWillChange() { return objectWillChange_; }

private:
    ObservableObjectPublisher objectWillChange_;
};

}  // namespace platform::combine
