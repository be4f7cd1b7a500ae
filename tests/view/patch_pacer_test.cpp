// Pacing of the patch batches a page is handed: nothing is lost or reordered, a quiet page gets a batch at
// once, a busy one gets the batches that piled up as one.
#include "view/patch_pacer.hpp"

#include <gtest/gtest.h>

namespace nembra::view {
namespace {

using namespace std::chrono_literals;

TEST(JoinBatches, KeepsEveryOperationInOrder) {
    struct Case {
        std::vector<std::string> batches;
        std::string joined;
    };
    const Case cases[] = {
        {{R"([{"op":"a"}])"}, R"([{"op":"a"}])"},
        {{R"([{"op":"a"}])", R"([{"op":"b"},{"op":"c"}])"}, R"([{"op":"a"},{"op":"b"},{"op":"c"}])"},
        {{"[]", R"( [{"op":"b"}] )", "[ ]", R"([{"op":"c"}])"}, R"([{"op":"b"},{"op":"c"}])"},
        {{"[]", "[]"}, "[]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(join_batches(c.batches), c.joined);
}

class PacerTest : public ::testing::Test {
protected:
    ManualLoop loop_;
    std::vector<std::string> handed_;
    std::vector<std::function<void()>> answers_;
    PatchPacer pacer_{loop_, 100ms, [this](std::string batch, std::function<void()> applied) {
                          handed_.push_back(std::move(batch));
                          answers_.push_back(std::move(applied));
                      }};
};

TEST_F(PacerTest, AQuietPageGetsABatchAtOnceAndABusyOneGetsWhatPiledUpAsOne) {
    pacer_.send(R"([{"op":"a"}])");
    ASSERT_EQ(handed_.size(), 1u) << "the first batch after a quiet spell is not held";
    pacer_.send(R"([{"op":"b"}])");
    pacer_.send(R"([{"op":"c"}])");
    answers_[0]();
    EXPECT_EQ(handed_.size(), 1u) << "applied, but within the interval";
    loop_.advance(100ms);
    ASSERT_EQ(handed_.size(), 2u);
    EXPECT_EQ(handed_[1], R"([{"op":"b"},{"op":"c"}])");

    // The interval is over but the page has not run the last batch: the next waits for it.
    loop_.advance(100ms);
    pacer_.send(R"([{"op":"d"}])");
    EXPECT_EQ(handed_.size(), 2u);
    answers_[1]();
    ASSERT_EQ(handed_.size(), 3u);
    EXPECT_EQ(handed_[2], R"([{"op":"d"}])");

    // Quiet again: the next batch goes at once.
    answers_[2]();
    loop_.advance(100ms);
    pacer_.send(R"([{"op":"e"}])");
    EXPECT_EQ(handed_.size(), 4u);
}

TEST_F(PacerTest, AnAnswerThatNeverComesHoldsTheNextBatchesOnlyForAWhile) {
    pacer_.send(R"([{"op":"a"}])");
    pacer_.send(R"([{"op":"b"}])");
    loop_.advance(100ms * (kPatchAnswerWait - 1));
    EXPECT_EQ(handed_.size(), 1u);
    loop_.advance(100ms);
    ASSERT_EQ(handed_.size(), 2u);
    EXPECT_EQ(handed_[1], R"([{"op":"b"}])");
    answers_[0](); // far too late: changes nothing
    pacer_.send(R"([{"op":"c"}])");
    EXPECT_EQ(handed_.size(), 2u) << "the second batch is in flight";
}

TEST_F(PacerTest, ALostPageDropsWhatWaitedAndALateAnswerChangesNothing) {
    pacer_.send(R"([{"op":"a"}])");
    pacer_.send(R"([{"op":"b"}])");
    pacer_.reset();
    pacer_.send(R"([{"op":"whole tree"}])");
    ASSERT_EQ(handed_.size(), 2u) << "the new page is described at once";
    EXPECT_EQ(handed_[1], R"([{"op":"whole tree"}])");
    pacer_.send(R"([{"op":"c"}])");
    answers_[0](); // the old page's answer
    loop_.advance(100ms);
    EXPECT_EQ(handed_.size(), 2u) << "still waiting for the new page's answer";
    answers_[1]();
    ASSERT_EQ(handed_.size(), 3u);
    EXPECT_EQ(handed_[2], R"([{"op":"c"}])");
}

} // namespace
} // namespace nembra::view
