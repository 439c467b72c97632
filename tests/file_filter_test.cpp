// The desktop tool's open-file dialog offers its two filters, each made from a payload type the
// tool takes.
#include <gtest/gtest.h>
#include "app/file_filter.h"
#include "payload/payload_types.h"

TEST(FileDialogFilter, OffersTheReceiverImageFirstThenTheArchive) {
    const std::u16string expected(u"GPS Receiver Upgrade\0*.rom\0Clock Upgrade\0*.qor\0", 47);
    EXPECT_EQ(fileDialogFilter(), expected);
}

TEST(FileDialogFilter, EveryFilterShowsATypeTheToolTakes) {
    for (const FileFilter& filter : fileDialogFilters)
        EXPECT_NE(findPayloadType(filter.extension), nullptr) << filter.extension;
}
