// Every engine header compiles on its own and together.
#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/engine/qorEntitlements.h"
#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/engine/qorGoodness.h"
#include "wyx/algo/engine/qorLBFaultsBatch.h"
#include "wyx/algo/engine/qorMoveProp.h"
#include "wyx/algo/engine/qorMoveRules.h"
#include "wyx/algo/engine/qorMoveSearchMemo.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorSnapshot.h"
#include "wyx/algo/engine/wyxClusterData.h"
#include "wyx/algo/engine/wyxConstraintsManager.h"

#include <gtest/gtest.h>

// A default-constructed move must read as no move at all. Its rating starts at -1 rather than 0,
// so a rating nobody has set can be told from a rating of zero, and the reason and warning start
// at their own invalid values.
TEST(EngineHeaders, MovePropDefaults)
{
   QorMoveProp prop;
   EXPECT_FALSE(prop.IsValid());
   EXPECT_EQ(prop._reason, QOR_REASON_INVALID);
   EXPECT_EQ(prop._warning, QOR_WARNING_INVALID);
   EXPECT_EQ(prop._rating, -1);
}
