#include "platform/dispatch/TimerService.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/Clock.h"

namespace platform::dispatch {

struct TimerService::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    // Ordered by (deadline, id): equal deadlines fire in the order they were scheduled.
    std::map<std::pair<double, Id>, std::function<void()>> entries;
    std::map<Id, double> deadlines;
    Id nextId = 1;
    int firing = 0;  // entries the timer thread has taken and not yet fired (under mutex)
    std::condition_variable fired;

    std::vector<std::function<void()>> takeDue(double now) {
        std::vector<std::function<void()>> due;
        while (!entries.empty() && entries.begin()->first.first <= now) {
            auto node = entries.extract(entries.begin());
            deadlines.erase(node.key().second);
            due.push_back(std::move(node.mapped()));
        }
        return due;
    }

    void loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            auto clock = Clock::current();
            auto due = takeDue(clock->monotonic());
            if (!due.empty()) {
                ++firing;
                lock.unlock();
                for (auto& fire : due) fire();
                lock.lock();
                --firing;
                fired.notify_all();
                continue;
            }
            if (clock->isManual() || entries.empty()) {
                cv.wait(lock);
            } else {
                double wait = entries.begin()->first.first - clock->monotonic();
                cv.wait_for(lock, std::chrono::duration<double>(wait));
            }
        }
    }
};

TimerService& TimerService::shared() {
    static auto* service = new TimerService();
    return *service;
}

TimerService::TimerService() : impl_(new Impl()) {
    std::thread([impl = impl_] { impl->loop(); }).detach();
}

TimerService::Id TimerService::schedule(double deadline, std::function<void()> fire) {
    Id id;
    bool earliest = false;
    {
        std::lock_guard lock(impl_->mutex);
        id = impl_->nextId++;
        auto entry = impl_->entries.emplace(std::make_pair(deadline, id), std::move(fire)).first;
        impl_->deadlines.emplace(id, deadline);
        earliest = entry == impl_->entries.begin();
    }
    // The timer thread sleeps until the earliest deadline (or looks again once it has fired what was
    // due), so only a new earliest one needs to wake it: setting up many timers (a publication
    // each) costs no thread wake-up apiece.
    if (earliest) impl_->cv.notify_one();
    return id;
}

void TimerService::cancel(Id id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->deadlines.find(id);
    if (it == impl_->deadlines.end()) return;
    auto entry = impl_->entries.find({it->second, id});
    if (entry != impl_->entries.end()) {
        dropped = std::move(entry->second);
        impl_->entries.erase(entry);
    }
    impl_->deadlines.erase(it);
}

std::optional<double> TimerService::nextDeadline() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->entries.empty()) return std::nullopt;
    return impl_->entries.begin()->first.first;
}

void TimerService::fireDue() {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(impl_->mutex);
        due = impl_->takeDue(Clock::now());
    }
    for (auto& fire : due) fire();
}

void TimerService::wake() { impl_->cv.notify_all(); }

void TimerService::waitForFirings() {
    std::unique_lock lock(impl_->mutex);
    impl_->fired.wait(lock, [this] { return impl_->firing == 0; });
}

}  // namespace platform::dispatch
