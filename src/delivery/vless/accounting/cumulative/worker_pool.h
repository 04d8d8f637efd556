#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace skerro::delivery::vless {

// A few threads that carry out the work submitted, in order taken, so that a stage that waits on
// the store has several round trips in flight; at most as many pieces again wait their turn, so
// that work made faster than it is carried out holds no more memory than that. They end when the
// pool goes.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t workers) : queueLimit_(workers) {
        for (std::size_t i = 0; i < workers; ++i) {
            workers_.emplace_back([this](std::stop_token stop) { run(stop); });
        }
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `work`, waiting while the queue is full.
    void Submit(std::function<void()> work) {
        {
            std::unique_lock guard(lock_);
            taken_.wait(guard, [this] { return queue_.size() < queueLimit_; });
            queue_.push_back(std::move(work));
        }
        queued_.notify_one();
    }

    // Waits until nothing is queued or being carried out.
    void WaitIdle() {
        std::unique_lock guard(lock_);
        idle_.wait(guard, [this] { return queue_.empty() && busy_ == 0; });
    }

private:
    void run(const std::stop_token& stop) {
        std::unique_lock guard(lock_);
        while (queued_.wait(guard, stop, [this] { return !queue_.empty(); })) {
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            taken_.notify_one();
            ++busy_;
            guard.unlock();
            work();
            guard.lock();
            if (--busy_ == 0 && queue_.empty()) idle_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable_any queued_;
    std::condition_variable idle_;
    std::condition_variable taken_;
    const std::size_t queueLimit_;
    std::deque<std::function<void()>> queue_;
    std::size_t busy_ = 0;
    std::vector<std::jthread> workers_;  // last: they use everything above
};

}  // namespace skerro::delivery::vless
