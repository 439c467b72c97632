// The Windows tool finds a payload held in its own resources (see resource_fixture.cmake.in).
#include <gtest/gtest.h>
#include "payload/load_payloads.h"

TEST(ResourcePayload, LoadsArchiveAndCaptionFromResources) {
    PayloadSet set;
    ASSERT_TRUE(loadPayloads(set, nullptr));
    ASSERT_EQ(set.nonXgateImage.count(), 2u);
    EXPECT_EQ(set.nonXgateImage.label, "E1.13");
    // The data is the byte pair 01 02 repeated; the second record starts at an odd offset.
    EXPECT_EQ(set.nonXgateImage.block(0)[0], 0x01);
    EXPECT_EQ(set.nonXgateImage.block(1)[0], 0x02);
    EXPECT_EQ(set.nonXgateImage.block(1)[1], 0x01);
    ASSERT_TRUE(set.payloadCaption);
    EXPECT_EQ(*set.payloadCaption, u"Resource caption");
}
