// The demo phone's photos are pictures that viewers show and file managers thumbnail.
#include "simulation/DemoPhone.h"

#include <QImage>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace simulation {
namespace {

// Photos 1 to 3 must each decode as a 640×480 JPEG. The set catches a repeated photo because
// insert reports false for bytes already seen. Index 4, one past the last, must throw
// out_of_range.
TEST(DemoPhotoTests, EachPhotoDecodesAsAJPEGOfItsOwn) {
    std::set<std::string> seen;
    for (int index = 1; index <= 3; ++index) {
        SCOPED_TRACE(index);
        const auto bytes = DemoPhone::photoBytes(index);
        QImage image;
        ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                                       static_cast<int>(bytes.size()), "JPEG"));
        EXPECT_EQ(image.width(), 640);
        EXPECT_EQ(image.height(), 480);
        EXPECT_TRUE(seen.insert(bytes).second) << "the same photo twice";
    }
    EXPECT_THROW(DemoPhone::photoBytes(4), std::out_of_range);
}

} // namespace
} // namespace simulation
