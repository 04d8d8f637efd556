#include "delivery/vless/changes/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace skerro::delivery::vless {
namespace {

// Pieces entered on one thread and left on others, in any order, as the proxy's completions
// leave them: the bound holds, every piece gets in, and WaitEmpty returns once all have left.
TEST(WindowTest, BoundsWhatIsInFlightAndLetsEveryPieceThrough) {
    for (const std::size_t size : {1u, 2u, 5u, 64u}) {
        SCOPED_TRACE(size);
        Window window(size);
        constexpr int kPieces = 20'000;
        std::mutex lock;
        std::deque<int> entered;  // pieces in flight, waiting for a leaver
        std::atomic<int> inFlight = 0;
        std::atomic<int> most = 0;
        std::atomic<int> left = 0;
        std::atomic<bool> done = false;
        {
            std::vector<std::jthread> leavers;
            for (int t = 0; t < 3; ++t) {
                leavers.emplace_back([&] {
                    while (!done || left < kPieces) {
                        bool took = false;
                        {
                            std::lock_guard guard(lock);
                            if (!entered.empty()) {
                                entered.pop_front();
                                took = true;
                            }
                        }
                        if (!took) {
                            std::this_thread::yield();
                            continue;
                        }
                        --inFlight;
                        ++left;
                        window.Leave();
                    }
                });
            }
            for (int piece = 0; piece < kPieces; ++piece) {
                window.Enter();
                const int now = ++inFlight;
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                std::lock_guard guard(lock);
                entered.push_back(piece);
            }
            done = true;
            window.WaitEmpty();
            EXPECT_EQ(left, kPieces);
        }
        EXPECT_LE(most, static_cast<int>(size));
        EXPECT_GE(most, 1);
    }
}

// Pieces that never leave fill the window for Enter; EnterPassingHung takes them as hung once its
// patience has run out, and they take no place from then on, until they leave after all.
TEST(WindowTest, PiecesThatHangTakeNoPlaceOnceThePatienceRunsOut) {
    using namespace std::chrono_literals;
    Window window(4);
    for (int piece = 0; piece < 4; ++piece) window.EnterPassingHung(1h);
    window.EnterPassingHung(10ms);  // waits out the patience, then passes over the four
    // Room for three more beside it: none of these waits, whatever its patience.
    for (int piece = 0; piece < 3; ++piece) window.EnterPassingHung(1h);
    std::atomic<bool> entered = false;
    std::jthread fifth([&] {
        window.EnterPassingHung(1h);  // full again, with pieces that are not hung yet
        entered = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered);
    for (int piece = 0; piece < 2; ++piece) window.Leave();  // drained to half
    fifth.join();
    EXPECT_TRUE(entered);
    for (int piece = 0; piece < 7; ++piece) window.Leave();
    EXPECT_EQ(window.WaitEmptyWhileMoving(1h), 0u);
}

}  // namespace
}  // namespace skerro::delivery::vless
