// What the tests of mandatory and forced moves add to the shared cluster
// builder: a rebalance module (its options steer recursion and the fixes),
// hosts measured at their full capacity, every VM compatible with every host
// until a test narrows it, and a readable form of the recommendation list
// (reason, rating and the migrations of each recommendation).
//
//    QorTest::ClusterBuilder b;
//    b.Host(1, 20000, 65536).Host(2, 20000, 65536);
//    b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
//    b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 1000, 1024);
//    QorTest::MandatoryCluster m(b.Build());
//    m.cluster.Host(1)->SetHostState(QOR_HOST_GOING_DOWN);
//    Brakvel::Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
//    algo->GetMandatoryMoves(false, false, {});
//    EXPECT_EQ(QorTest::Recs(*algo), (std::vector<QorTest::RecSummary>{{hostMaint, 5, {{20, 1, 2}}}}));
#pragma once

#include "clusterBuilder.h"
#include "moduleTestSupport.h"
#include "scenarioTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorVm.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace QorTest {

inline QorHostSet Hosts(std::initializer_list<QorId> ids)
{
   QorHostSet set;
   for (const QorId id : ids) {
      set.AddHostId(id);
   }
   return set;
}

struct MandatoryCluster : ScenarioCluster {
   using ScenarioCluster::ScenarioCluster;
};

// One migration: VM, source host, destination host.
struct MigrationSummary {
   QorId vm;
   QorId src;
   QorId dst;
   bool operator==(const MigrationSummary& o) const { return vm == o.vm && src == o.src && dst == o.dst; }
};

// One recommendation: reason, rating and its migrations in action order
// (other actions are left out).
struct RecSummary {
   QorReasonCode reason;
   int rating;
   std::vector<MigrationSummary> migrations;
   bool operator==(const RecSummary& o) const
   {
      return reason == o.reason && rating == o.rating && migrations == o.migrations;
   }
};

inline std::ostream& operator<<(std::ostream& os, const MigrationSummary& m)
{
   return os << "vm " << m.vm << ": " << m.src << "->" << m.dst;
}

inline std::ostream& operator<<(std::ostream& os, const RecSummary& r)
{
   os << "{" << ReasonCodeToIdentifier(r.reason) << ", " << r.rating << " stars:";
   for (const auto& m : r.migrations) {
      os << " [" << m << "]";
   }
   return os << "}";
}

inline RecSummary Summarize(const QorRecommendation& rec)
{
   RecSummary summary{rec._reason, rec._rating, {}};
   for (const auto& action : rec._action) {
      if (action->_type == ZABRIX_ACTION) {
         const auto& m = static_cast<const QorActionZabrix&>(*action);
         summary.migrations.push_back({m.GetVmId(), m.GetSrcId(), m.GetDstId()});
      }
   }
   return summary;
}

inline std::vector<RecSummary> Recs(const QorRebalanceAlgorithm& algo)
{
   std::vector<RecSummary> out;
   for (const auto& rec : algo._recList) {
      out.push_back(Summarize(*rec));
   }
   return out;
}

// The faults as (reason, VM, host, fault type wire name) in key order.
typedef std::tuple<QorReasonCode, QorId, QorId, std::string> FaultKey;

inline std::vector<FaultKey> FaultKeys(const QorFaults& faults)
{
   std::vector<FaultKey> out;
   for (const auto& byReason : faults._faults) {
      for (const auto& byVm : byReason.second) {
         for (const auto& byHost : byVm.second) {
            const Kox::Fault::KoxFault* fault = byHost.second._fault.GetPtr();
            out.emplace_back(byReason.first, byVm.first, byHost.first,
                             fault != nullptr ? std::string(fault->_GetType()->GetWsdlName()) : std::string("none"));
         }
      }
   }
   return out;
}

} // namespace QorTest
