// What the placement tests add to the shared cluster builder: a rebalance
// module over the built cluster, hosts measured at their full capacity,
// every VM compatible with every host, VMs turned into VMs being powered
// on, and a compact text of a recommendation list that tests compare
// exactly (host order, ratings, actions, prerequisites).
//
//    QorTest::PlacementCluster p(builder.Build());
//    p.PowerOn(30);
//    QorRecList recs;
//    QorFaults faults;
//    EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms({30}), 0, recs, faults));
//    EXPECT_EQ("0 powerOnVm [place 30@2]; 0 powerOnVm [place 30@1]", QorTest::Describe(recs));
#pragma once

#include "clusterBuilder.h"
#include "moduleTestSupport.h"
#include "scenarioTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorVm.h"

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace QorTest {

struct PlacementCluster : ScenarioCluster {
   explicit PlacementCluster(Cluster built) : ScenarioCluster(std::move(built))
   {
      // The resource-vector picks are tested on their own; the other tests
      // see every candidate host.
      module->_isNwyxEnabled = false;
   }

   // The VM is being powered on and has no host yet.
   QorVm& PowerOn(QorId id)
   {
      QorVm& vm = *cluster.Vm(id);
      vm.SetVmState(QOR_VM_POWERING_ON);
      vm._runningOn = QOR_INVALID_ID;
      vm._destHostId = QOR_INVALID_ID;
      return vm;
   }

   std::vector<QorVm*> Vms(const std::vector<QorId>& ids) const
   {
      std::vector<QorVm*> vms;
      for (const QorId id : ids) {
         vms.push_back(cluster.Vm(id).GetPtr());
      }
      return vms;
   }
};

// One action: "place <vm>@<host>", "on <host>" (redundant: "on? <host>"),
// "off <host>", "move <vm> <src>-><dst>", else "type <n>"; prerequisites
// within the recommendation as "<-i,j" (positions in its action list).
inline std::string DescribeAction(const QorActionBase& action)
{
   std::ostringstream out;
   if (const auto* place = dynamic_cast<const QorActionInitPlace*>(&action)) {
      out << "place " << place->_targetId << "@" << place->_hostId;
   } else if (const auto* power = dynamic_cast<const QorActionPower*>(&action)) {
      out << (power->_on ? (action.GetState() == QOR_ACTION_REDUNDANT ? "on? " : "on ") : "off ") << power->_hostId;
   } else if (const auto* move = dynamic_cast<const QorActionZabrix*>(&action)) {
      out << "move " << move->GetVmId() << " " << move->GetSrcId() << "->" << move->GetDstId();
   } else {
      out << "type " << static_cast<int>(action.GetType());
   }
   return out.str();
}

// "<rating> <reason> [<action>, <action> <-0]; ..." in list order; a
// recommendation's prerequisites in the list follow as "after i".
inline std::string Describe(const QorRecList& recs)
{
   std::ostringstream out;
   std::map<const QorRecommendation*, int> recPos;
   int r = 0;
   for (const auto& rec : recs) {
      recPos[rec.GetPtr()] = r++;
   }
   bool firstRec = true;
   for (const auto& rec : recs) {
      if (!firstRec) {
         out << "; ";
      }
      firstRec = false;
      out << rec->_rating << " " << ReasonCodeToIdentifier(rec->_reason) << " [";
      std::map<const QorActionBase*, int> pos;
      int i = 0;
      for (const auto& action : rec->_action) {
         pos[action.GetPtr()] = i++;
      }
      bool firstAction = true;
      for (const auto& action : rec->_action) {
         if (!firstAction) {
            out << ", ";
         }
         firstAction = false;
         out << DescribeAction(*action);
         std::string prereqs;
         for (const auto& prereq : action->GetPrerequisites()) {
            const auto it = pos.find(prereq.GetPtr());
            if (it != pos.end()) {
               prereqs += (prereqs.empty() ? " <-" : ",") + std::to_string(it->second);
            }
         }
         out << prereqs;
      }
      out << "]";
      for (const auto& prereq : rec->GetPrerequisites()) {
         const auto it = recPos.find(prereq.GetPtr());
         if (it != recPos.end()) {
            out << " after " << it->second;
         }
      }
   }
   return out.str();
}

// The placement hosts of the list's placement actions for the VM, in order.
inline std::vector<QorId> PlacementHosts(const QorRecList& recs, QorId vmId)
{
   std::vector<QorId> hosts;
   for (const auto& rec : recs) {
      for (const auto& action : rec->_action) {
         const auto* place = dynamic_cast<const QorActionInitPlace*>(action.GetPtr());
         if (place != nullptr && place->_targetId == vmId) {
            hosts.push_back(place->_hostId);
         }
      }
   }
   return hosts;
}

} // namespace QorTest
