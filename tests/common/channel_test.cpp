/*
 * Checks the channel that make_channel returns as a sender and receiver pair. Senders can be
 * copied and shared across threads, and the receiver sees each sender's values in that sender's
 * order. The channel counts as disconnected only once the last sender copy is gone. recv blocks
 * until a value arrives or the channel disconnects. try_recv and recv_timeout report Empty,
 * Timeout or Disconnected, and send hands the value back once the receiver has closed.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <thread>

using namespace murel;

TEST(Channel, DeliversInOrderFromManySenders) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([tx = tx, t] {
            for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(t * 1000 + i));
        });
    // Dropping the original leaves only the threads' copies, so the recv loop below ends once they
    // are gone.
    tx.reset();
    for (auto& th : threads) th.join();
    std::vector<int> last(4, -1);
    int count = 0;
    while (auto v = rx.recv()) {
        // Values encode the sender and a sequence number: 2417 is sender 2, value 417. Order is
        // checked per sender only, because senders interleave.
        int t = *v / 1000;
        EXPECT_GT(*v % 1000, last[t]);
        last[t] = *v % 1000;
        ++count;
    }
    EXPECT_EQ(count, 4000);  // recv ends once every sender is gone and the queue is drained
}

TEST(Channel, ReportsEmptyTimeoutAndDisconnection) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(5)).error(), RecvError::Timeout);
    tx.send("a");
    // The copy keeps the channel connected after tx is reset.
    auto copy = tx;
    tx.reset();
    EXPECT_EQ(rx.try_recv().value(), "a");
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // a copy still lives
    copy.reset();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(5)).error(), RecvError::Disconnected);
}

TEST(Channel, SendReturnsTheValueWhenTheReceiverIsGone) {
    auto [tx, rx] = make_channel<std::string>();
    rx.close();
    auto result = tx.send("lost");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "lost");
}

TEST(Channel, RecvWakesWhenLastSenderLeaves) {
    auto [tx, rx] = make_channel<int>();
    std::thread t([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Dropping the only sender 20 ms later must wake the blocked recv with no value.
        tx.reset();
    });
    EXPECT_FALSE(rx.recv().has_value());
    t.join();
}
