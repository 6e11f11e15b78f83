// The parent rows of a type library's version table, for the tests of the
// type libraries.
#pragma once

#include "nurvo/typeInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace QorTest {

// The table's parent rows are these (version, parent version) pairs, in this
// order. A count that differs is a fatal failure: wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop the test there.
inline void CheckVersionParents(const Nurvo::YendlVersions* table,
                                const std::vector<std::pair<std::string, std::string>>& pairs)
{
   ASSERT_EQ(table->numParents, static_cast<int>(pairs.size()));
   for (int i = 0; i < table->numParents; ++i) {
      EXPECT_EQ(table->parents[i].versionName, pairs[i].first) << i;
      EXPECT_EQ(table->parents[i].parentVersionName, pairs[i].second) << i;
   }
}

} // namespace QorTest
