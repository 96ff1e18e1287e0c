#pragma once

#include <deque>
#include <memory>
#include <utility>

namespace platform::dispatch {

// A first-in first-out list that allocates nothing until its first push_back. A std::deque
// allocates its block map and a first block (about 600 bytes) as soon as it is made, which a queue
// or a state container that never receives a job would pay for nothing; a room with hundreds of
// participants makes thousands of those. Once the deque exists it stays, so a busy list keeps the
// deque's block reuse. Not thread-safe: guard it as the deque would be.
template <class T>
class LazyDeque {
public:
    bool empty() const { return !items_ || items_->empty(); }
    std::size_t size() const { return items_ ? items_->size() : 0; }

    void push_back(T item) {
        if (!items_) items_ = std::make_unique<std::deque<T>>();
        items_->push_back(std::move(item));
    }
    // Only on a list that is not empty.
    T& front() { return items_->front(); }
    void pop_front() { items_->pop_front(); }

    // Removes the items for which pred(item) holds, keeping the order of the rest.
    template <class Pred>
    void eraseIf(Pred pred) {
        if (items_) std::erase_if(*items_, pred);
    }

private:
    std::unique_ptr<std::deque<T>> items_;
};

}  // namespace platform::dispatch
