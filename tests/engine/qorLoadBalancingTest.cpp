// Load balancing: the moves a run recommends on an imbalanced cluster, the
// parallel best-move search (same answer for any number of work items, a
// failing work item reaches the caller), the move budget, the pass limit and
// the fault histogram; with the network-aware rules of the search.

#include "engineTestSupport.h"
#include "scenarioTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorMoveSearchMemo.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorVm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using QorTest::ClusterBuilder;
using QorTest::Cpu;
using QorTest::EngineCluster;
using QorTest::Mem;
using QorTest::MakeImbalancedCluster;
using QorTest::Move;
using QorTest::Moves;



void SetOption(EngineCluster& e, const std::string& key, const std::string& value)
{
   ASSERT_EQ(QOR_OK, e.module->GetOptions()->SetOption(key, value)) << key;
}

class LoadBalancing : public ::testing::Test {
protected:
   LoadBalancing() : e(MakeImbalancedCluster())
   {
      e.MeasureAllHosts();
      e.cluster.config->_zabrixRate = 3;
   }

   std::vector<Move> Run(const std::string& threads, const std::string& perThread = "1")
   {
      SetOption(e, "MaxWyxCalcThreads", threads);
      SetOption(e, "WyxCalcPerThread", perThread);
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      algo->GetNewPlacement(false, false, true);
      return Moves(algo->_recList);
   }

   EngineCluster e;
};

TEST_F(LoadBalancing, ImbalancedClusterGetsMovesOffTheBusiestHost)
{
   // Host 1 holds ten VMs (25000 MHz on 20000), host 2 two, hosts 3 and 4
   // none. Each pass moves the lowest VM whose move is best, rated by the
   // cluster's imbalance before the move, for CPU fairness; the run stops
   // once the cluster is balanced for migration rate 3.
   const std::vector<Move> expected = {
      {100, 1, 3, 4, fairnessCpuAvg}, {101, 1, 4, 4, fairnessCpuAvg}, {102, 1, 3, 4, fairnessCpuAvg},
      {103, 1, 4, 3, fairnessCpuAvg}, {104, 1, 2, 3, fairnessCpuAvg}, {105, 1, 3, 2, fairnessCpuAvg},
      {106, 1, 4, 1, fairnessCpuAvg},
   };
   EXPECT_EQ(expected, Run("1", "4000"));

   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   EXPECT_FALSE(algo->GetNewPlacement(false, false, true)) << "no budget hit";
   int stars = 0;
   int threshold = 0;
   EXPECT_FALSE(algo->ClusterImbalanced(stars, threshold, false)) << "stars " << stars;
   EXPECT_EQ(7, algo->_hostMoves._totalMoves);
   EXPECT_EQ(7, algo->_hostMoves[1]._src);
}

TEST_F(LoadBalancing, SameMovesForAnyNumberOfWorkItems)
{
   const std::vector<Move> serial = Run("1", "4000");
   ASSERT_FALSE(serial.empty());
   for (const char* threads : {"1", "2", "8"}) {
      EXPECT_EQ(serial, Run(threads)) << threads << " work items";
   }
}

TEST_F(LoadBalancing, SameMovesForAnyNumberOfWorkItemsWithoutNetworkAwareness)
{
   // The plain merge of the work items' moves: with 8 work items the third
   // pass's move (VM 102) comes from the second group.
   e.module->_isNwyxEnabled = false;
   const std::vector<Move> serial = Run("1", "4000");
   ASSERT_GE(serial.size(), 3u);
   EXPECT_EQ(serial[2].vm, 102);
   for (const char* threads : {"2", "8"}) {
      EXPECT_EQ(serial, Run(threads)) << threads << " work items";
   }
}

TEST_F(LoadBalancing, NoMoveWhenNoHostIsOk)
{
   // Every host going down: no host's load counts in the deviation (a
   // metric of no hosts, whose thresholds no imbalance meets), so the
   // cluster rates 0 stars and no pass runs, host 1 over its capacity
   // included.
   for (QorId h : {1, 2, 3, 4}) {
      e.cluster.Host(h)->_hostState = QOR_HOST_GOING_DOWN;
   }
   EXPECT_TRUE(Run("1").empty());
   EXPECT_TRUE(Run("4").empty());
}

TEST_F(LoadBalancing, MigrationRateFiveOrZeroStarsMakesNoMove)
{
   e.cluster.config->_zabrixRate = 5;
   EXPECT_TRUE(Run("4").empty());
}

TEST(LoadBalancingGroups, SearchSplitsIntoConsecutiveGroupsAndKeepsTheLowerGroupOnTies)
{
   // Two identical VMs on host 1 of two hosts: their moves to host 2 are
   // equally good, in different groups; the lower VM id wins.
   ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(100, 10, 1, Cpu(), Mem()).Demand(100, 6000.0f, 8000.0f);
   b.Vm(101, 10, 1, Cpu(), Mem()).Demand(101, 6000.0f, 8000.0f);
   QorTest::Cluster cluster = b.Build();
   cluster.AllowEveryHost();
   EngineCluster e(std::move(cluster));
   e.MeasureAllHosts();
   for (const char* threads : {"1", "2"}) {
      SetOption(e, "MaxWyxCalcThreads", threads);
      SetOption(e, "WyxCalcPerThread", "1");
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      QorMoveProp best;
      algo->GetBestMove(true, best);
      ASSERT_TRUE(best.IsValid()) << threads;
      EXPECT_EQ(100u, best._target->GetId()) << threads;
      EXPECT_EQ(2u, best._dest->GetId()) << threads;
   }
}

// An algorithm object whose evaluation of moves onto one host fails.
class ThrowingAlgorithm : public QorRebalanceAlgorithm {
public:
   using QorRebalanceAlgorithm::QorRebalanceAlgorithm;
   float CheckConstraintViolations(const float ratios[QOR_RESOURCE_NUM]) const override
   {
      (void)ratios;
      throw std::runtime_error("evaluation failed");
   }
};

TEST_F(LoadBalancing, FailingWorkItemReachesTheCaller)
{
   SetOption(e, "MaxWyxCalcThreads", "8");
   SetOption(e, "WyxCalcPerThread", "1");
   Brakvel::Ref<QorRebalanceAlgorithm> algo(
      new ThrowingAlgorithm(e.module.GetPtr(), e.cluster.config.GetPtr(), e.cluster.stats.GetPtr()));
   algo->EntitlementSetup(false);
   QorMoveProp best;
   EXPECT_THROW(algo->GetBestMove(true, best), std::runtime_error);
   // The search can run again afterwards: no work item is left behind.
   EXPECT_THROW(algo->GetBestMove(true, best), std::runtime_error);
}

TEST(LoadBalancingBudget, TotalAndPerHostBudget)
{
   EngineCluster e(MakeImbalancedCluster(12, 4));
   e.MeasureAllHosts();
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   algo->_maxMovesPerHost = 3;
   algo->_unlimitedMoves = false;
   // 3 moves per host over 4 hosts: 6 in all.
   algo->_hostMoves._totalMoves = 5;
   EXPECT_FALSE(algo->GotEnoughMoves());
   algo->_hostMoves._totalMoves = 6;
   EXPECT_TRUE(algo->GotEnoughMoves());
   algo->_unlimitedMoves = true;
   EXPECT_FALSE(algo->GotEnoughMoves());
   algo->_unlimitedMoves = false;
   algo->_hostMoves._totalMoves = 0;

   QorRebalVm* vm = algo->FindRebalVm(100);
   QorMoveProp prop(vm, algo->FindResourceProvider(3), fairnessCpuAvg, 0.1f, 2, 0.0f);
   // A host with two moves takes a third, not a fourth.
   algo->_hostMoves[1]._src = 2;
   EXPECT_FALSE(algo->GotEnoughMoves(prop));
   algo->_hostMoves[1]._dst = 1;
   EXPECT_TRUE(algo->GotEnoughMoves(prop));
   algo->_hostMoves[1] = MoveCount();
   algo->_hostMoves[3]._dst = 3;
   EXPECT_TRUE(algo->GotEnoughMoves(prop));

   // The largest budget neither wraps nor overflows.
   algo->_hostMoves[3] = MoveCount();
   algo->_maxMovesPerHost = std::numeric_limits<int>::max();
   algo->_hostMoves._totalMoves = std::numeric_limits<int>::max();
   EXPECT_FALSE(algo->GotEnoughMoves());
   EXPECT_FALSE(algo->GotEnoughMoves(prop));
}

TEST(LoadBalancingBudget, PerHostBudgetCountsMovesOffAndOntoEitherEnd)
{
   // A move from host 1 to host 3 with 3 moves per host (4 hosts: 6 in
   // all, far from the 0 made). Both hosts have counts; an end that has
   // reached 3 moves off plus onto it stops the run, 2 does not.
   struct Case {
      MoveCount source;
      MoveCount destination;
      bool enough;
   };
   const std::vector<Case> cases = {
      {{0, 0}, {0, 0}, false}, {{2, 0}, {0, 2}, false}, {{1, 1}, {1, 1}, false},
      {{2, 1}, {0, 0}, true},  {{0, 3}, {0, 0}, true},  {{0, 0}, {3, 0}, true},
      {{0, 0}, {1, 2}, true},  {{0, 0}, {0, 4}, true},
   };
   EngineCluster e(MakeImbalancedCluster(12, 4));
   e.MeasureAllHosts();
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   algo->_maxMovesPerHost = 3;
   algo->_unlimitedMoves = false;
   const QorMoveProp prop(algo->FindRebalVm(100), algo->FindResourceProvider(3), fairnessCpuAvg, 0.1f, 2, 0.0f);
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.source._src) + "+" + std::to_string(c.source._dst) + " at the source, " +
                   std::to_string(c.destination._src) + "+" + std::to_string(c.destination._dst) +
                   " at the destination");
      algo->_hostMoves[1] = c.source;
      algo->_hostMoves[3] = c.destination;
      algo->_hostMoves._totalMoves = 0;
      EXPECT_EQ(c.enough, algo->GotEnoughMoves(prop));
   }
}

TEST(LoadBalancingBudget, NegativeOptionFixesTheBudgetAndSaturates)
{
   for (const auto& c : std::vector<std::pair<std::string, int>>{
           {"-2", 2}, {"-2147483648", std::numeric_limits<int>::max()}, {"0", 0}}) {
      EngineCluster e(MakeImbalancedCluster(4, 2));
      e.MeasureAllHosts();
      ASSERT_EQ(QOR_OK, e.module->GetOptions()->SetOption("MaxMovesPerHost", c.first));
      EXPECT_EQ(c.second, e.Algorithm()->_maxMovesPerHost) << c.first;
   }
}

TEST_F(LoadBalancing, RunStopsAtTheMoveBudget)
{
   // Two moves per host over four hosts: four moves, none more than two on
   // one host.
   SetOption(e, "MaxMovesPerHost", "-2");
   const std::vector<Move> moves = Run("4");
   EXPECT_LE(moves.size(), 4u);
   std::map<QorId, int> perHost;
   for (const Move& m : moves) {
      ++perHost[m.src];
      ++perHost[m.dst];
   }
   for (const auto& entry : perHost) {
      EXPECT_LE(entry.second, 2) << "host " << entry.first;
   }
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   EXPECT_TRUE(algo->GetNewPlacement(false, false, true));
   EXPECT_FALSE(e.Algorithm()->GetNewPlacement(false, true, true)) << "unlimited moves never hit the budget";
}

TEST(LoadBalancingBudget, GotEnoughMovesByRunAndByHost)
{
   // The run's budget is half the per-host budget over all hosts (rounded
   // down), hit once the run's moves reach it; a move also hits it when its
   // source or its destination already has the per-host budget of moves (off
   // and onto it together). Unlimited moves, or a per-host budget of 0,
   // never hit it.
   struct Case {
      const char* name;
      int hosts;
      int perHost;
      bool unlimited;
      int total;
      int onSource; // moves off and onto VM 100's host 1
      int onDest;   // and onto its destination, host 2 (or 1 with one host)
      bool enough;
      bool enoughForTheMove;
   };
   const Case cases[] = {
      // 1 x 1 / 2 = 0: hit before any move.
      {"one host, one move each", 1, 1, false, 0, 0, 0, true, true},
      // 2 x 3 / 2 = 3.
      {"three hosts, under the run's budget", 3, 2, false, 2, 0, 0, false, false},
      {"three hosts, at the run's budget", 3, 2, false, 3, 0, 0, true, true},
      // 1 x 4 / 2 = 2, not hit by one move; a host with one move is full.
      {"source at its budget", 4, 1, false, 1, 1, 0, false, true},
      {"destination at its budget", 4, 1, false, 1, 0, 1, false, true},
      {"neither end at its budget", 4, 2, false, 1, 1, 1, false, false},
      {"unlimited", 1, 1, true, 5, 5, 5, false, false},
      {"no per-host budget", 1, 0, false, 5, 5, 5, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ClusterBuilder b;
      for (int h = 1; h <= c.hosts; ++h) {
         b.Host(h, 20000, 65536);
      }
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(100, 10, 1, Cpu(), Mem(), 2, 4096).Demand(100, 2500.0f, 3000.0f);
      QorTest::Cluster built = b.Build();
      built.AllowEveryHost();
      EngineCluster e(std::move(built));
      e.MeasureAllHosts();
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      algo->_maxMovesPerHost = c.perHost;
      algo->_unlimitedMoves = c.unlimited;
      algo->_hostMoves._totalMoves = c.total;
      const QorId dst = c.hosts > 1 ? 2 : 1;
      algo->_hostMoves[1]._src = c.onSource;
      algo->_hostMoves[dst]._dst += c.onDest;
      const QorMoveProp move(algo->FindRebalVm(100), algo->FindResourceProvider(dst), QOR_REASON_INVALID, 0.1f, 1,
                             0.0f);
      EXPECT_EQ(c.enough, algo->GotEnoughMoves());
      EXPECT_EQ(c.enoughForTheMove, algo->GotEnoughMoves(move));
   }
}

TEST(LoadBalancingSearch, NoMoveWithoutASecondHostOrWithoutVms)
{
   // One host leaves no destination, no VM nothing to move: the search
   // finds no move (and splits its work into one group at the least).
   struct Case {
      int vms;
      int hosts;
   };
   for (const Case c : {Case{3, 1}, Case{0, 3}}) {
      ClusterBuilder b;
      for (int h = 1; h <= c.hosts; ++h) {
         b.Host(h, 20000, 65536);
      }
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      for (int i = 0; i < c.vms; ++i) {
         b.Vm(100 + i, 10, 1, Cpu(), Mem(), 2, 4096).Demand(100 + i, 2500.0f, 3000.0f);
      }
      QorTest::Cluster built = b.Build();
      built.AllowEveryHost();
      EngineCluster e(std::move(built));
      e.MeasureAllHosts();
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      QorMoveProp best;
      algo->GetBestMove(true, best);
      EXPECT_FALSE(best.IsValid()) << c.vms << " VMs on " << c.hosts << " hosts";
   }
}

TEST(LoadBalancingSearch, VmOnAHostWithoutStatisticsIsNoCandidate)
{
   // Host 4 has no statistics, so no working copy: VM 200 on it stays in
   // the snapshot unplaced, and the search must skip it rather than take it
   // for a VM of another host. Were it taken for one of host 1 (15,000 of
   // 20,000 MHz entitled by VMs 100-105), moving its 8,000 MHz off would
   // balance best. The six VMs of host 1 are alike, and hosts 2 and 3 are
   // empty and alike: every candidate ties, so the first, VM 100 to host
   // 2, stays the best.
   ClusterBuilder b;
   for (int h = 1; h <= 4; ++h) {
      b.Host(h, 20000, 65536);
   }
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (int i = 0; i < 6; ++i) {
      b.Vm(100 + i, 10, 1, Cpu(), Mem(), 2, 4096).Demand(100 + i, 2500.0f, 3000.0f);
   }
   b.Vm(200, 10, 4, Cpu(), Mem(), 8, 16384).Demand(200, 8000.0f, 12000.0f);
   QorTest::Cluster built = b.Build();
   built.AllowEveryHost();
   EngineCluster e(std::move(built));
   e.MeasureAllHosts();
   e.cluster.config->_hostsWithStats.erase(e.cluster.Host(4));
   QorTest::LogCapture log; // the snapshot's error about VM 200
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   ASSERT_EQ(algo->FindResourceProvider(4), nullptr);
   ASSERT_NE(algo->FindRebalVm(200), nullptr);
   QorMoveProp best;
   algo->GetBestMove(true, best);
   ASSERT_TRUE(best.IsValid());
   EXPECT_EQ(best._target, algo->FindRebalVm(100));
   EXPECT_EQ(best._dest, algo->FindResourceProvider(2));
}

TEST(LoadBalancingSearch, OnlyCompatibleHostsAreDestinations)
{
   // VMs 100-105 (2,500 MHz each) crowd host 1 and may run on hosts 1 to
   // `compatible` only; each other host but the last two runs a small VM
   // (1,000 MHz) that may run anywhere. The last two hosts, empty, would be
   // the best destinations, and they are incompatible: a row looks up its
   // first four destinations' compatibility and marks the rest in one walk,
   // so with seven hosts the last two are answered by the marks. The
   // compatible destinations are alike: VM 100's move to host 2 comes first
   // and stays the best.
   struct Case {
      int hosts;
      int compatible;
   };
   for (const Case c : {Case{4, 2}, Case{7, 5}}) {
      ClusterBuilder b;
      for (int h = 1; h <= c.hosts; ++h) {
         b.Host(h, 20000, 65536);
      }
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      for (int i = 0; i < 6; ++i) {
         b.Vm(100 + i, 10, 1, Cpu(), Mem(), 2, 4096).Demand(100 + i, 2500.0f, 3000.0f);
      }
      for (int h = 2; h <= c.hosts - 2; ++h) {
         b.Vm(200 + h, 10, h, Cpu(), Mem(), 1, 2048).Demand(200 + h, 1000.0f, 1000.0f);
      }
      QorTest::Cluster built = b.Build();
      built.AllowEveryHost();
      QorHostSet compatible;
      for (int h = 1; h <= c.compatible; ++h) {
         compatible.AddHostId(h);
      }
      for (int i = 0; i < 6; ++i) {
         built.Vm(100 + i)->_compatSet = compatible;
      }
      EngineCluster e(std::move(built));
      e.MeasureAllHosts();
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      QorMoveProp best;
      algo->GetBestMove(true, best);
      ASSERT_TRUE(best.IsValid()) << c.hosts << " hosts";
      EXPECT_EQ(best._target, algo->FindRebalVm(100)) << c.hosts << " hosts";
      EXPECT_EQ(best._dest, algo->FindResourceProvider(2)) << c.hosts << " hosts";
   }
}

TEST_F(LoadBalancing, PassLimitIsLogged)
{
   SetOption(e, "MaxLBPasses", "2");
   QorTest::LogCapture log;
   const std::vector<Move> moves = Run("1", "4000");
   EXPECT_EQ(2u, moves.size());
   EXPECT_TRUE(log.Contains("[QorRebalanceAlgorithm::ComputeGoodMoves] passCount = maxPasses = 2"));
}

TEST(LoadBalancingHistogram, CountsAndLogsInKeyOrder)
{
   EngineCluster e(MakeImbalancedCluster(2, 2));
   e.MeasureAllHosts();
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   algo->UpdateLBFaultsHistogram(std::string("MinGoodnessFiltering"));
   algo->UpdateLBFaultsHistogram(std::string("CostBenefitFiltering"));
   algo->UpdateLBFaultsHistogram(std::string("MinGoodnessFiltering"));
   EXPECT_EQ(2, algo->_lbFaultsHistogram.at("MinGoodnessFiltering")._value.load());
   EXPECT_FALSE(algo->UpdateLBFaultsHistogramExisting("HasCyclicDependency"));
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   algo->LogLBFaultsHistogram();
   const std::vector<std::string> lines = log.Texts();
   const std::vector<std::string> expected = {"Faults encountered during load-balancing", "TypeCount",
                                              "CostBenefitFiltering1", "MinGoodnessFiltering2"};
   std::vector<std::string> got;
   for (const std::string& line : lines) {
      for (const std::string& e2 : expected) {
         if (line.find(e2) != std::string::npos) {
            got.push_back(e2);
         }
      }
   }
   EXPECT_EQ(expected, got);
}

TEST(LoadBalancingHistogram, LoggedAtTheEndByLevelAndImbalance)
{
   // No pass runs (MaxLBPasses 0), so the run ends as the cluster is: with
   // the migration rate below its stars severely imbalanced, at its stars
   // imbalanced only, at 5 balanced. The histogram (one key, counted before
   // the run) is logged when the run ends severely imbalanced and
   // LogWyxLbFaults is at least 1, or imbalanced and it is at least 2.
   EngineCluster e(MakeImbalancedCluster(8, 2));
   e.MeasureAllHosts();
   SetOption(e, "MaxLBPasses", "0");
   int stars = 0;
   int threshold = 0;
   e.Algorithm()->ClusterImbalanced(stars, threshold, false);
   ASSERT_GE(stars, 2);
   ASSERT_LE(stars, 3);
   struct Case {
      int logFaults;
      int rate;
      bool logged;
   };
   const std::vector<Case> cases = {
      {0, stars - 1, false}, {0, stars, false}, {0, 5, false}, //
      {1, stars - 1, true},  {1, stars, false}, {1, 5, false}, //
      {2, stars - 1, true},  {2, stars, true},  {2, 5, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE("LogWyxLbFaults " + std::to_string(c.logFaults) + ", rate " + std::to_string(c.rate));
      SetOption(e, "LogWyxLbFaults", std::to_string(c.logFaults));
      e.cluster.config->_zabrixRate = c.rate;
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      algo->UpdateLBFaultsHistogram(std::string("MinGoodnessFiltering"));
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      algo->GetNewPlacement(false, false, true);
      EXPECT_TRUE(algo->_recList.empty());
      EXPECT_EQ(c.logged, log.Contains("Faults encountered during load-balancing"));
   }
}

TEST(LoadBalancingPending, PendingRecommendationsAreTheServiceInterfacesCurrentOnes)
{
   // The service interface's current configuration holds one pending
   // recommendation; the configuration a run was given (another one) holds
   // none. The current one's list is the pending list whenever there is a
   // current one; the given configuration's only without it.
   EngineCluster e(MakeImbalancedCluster());
   e.cluster.config->_pendingActions.push_back(Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg));
   ClusterBuilder b;
   b.Host(1, 20000, 65536);
   QorTest::Cluster given = b.Build();
   const QorRecList& current = e.cluster.config->_pendingActions;
   const QorRecList& own = given.config->_pendingActions;
   EXPECT_EQ(&QorPendingRecs(e.module.GetPtr(), *given.config), &current);
   EXPECT_EQ(&QorPendingRecs(nullptr, *given.config), &own);
   const Brakvel::Ref<QorDomainConfig> saved = e.cluster.spi->_domainConfig;
   e.cluster.spi->_domainConfig = Brakvel::Ref<QorDomainConfig>();
   EXPECT_EQ(&QorPendingRecs(e.module.GetPtr(), *given.config), &own);
   e.cluster.spi->_domainConfig = saved;
}

TEST(LoadBalancingPending, PendingPowerOffOfTheDestination)
{
   // A pending power-off of a host (its action not executed) keeps moves
   // off it when the host is unknown, not under power automation
   // (disabled), or ok or entering standby; a host under automation in
   // another state (going down here) takes moves again. A power-off of
   // another host, or a power-on, is no conflict.
   EngineCluster e(MakeImbalancedCluster(4, 3));
   e.MeasureAllHosts();
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   struct Case {
      const char* name;
      QorId poweredOff; // 0: a power-on of host 2 instead
      QorId asked;
      QorAutomationLevel level;
      ZynQorHostState state;
      bool conflict;
   };
   const Case cases[] = {
      {"no power-off pending", 0, 2, QOR_DISABLED, QOR_HOST_OK, false},
      {"another host's", 3, 2, QOR_DISABLED, QOR_HOST_OK, false},
      {"unknown host", 9, 9, QOR_FULLY_AUTOMATIC, QOR_HOST_GOING_DOWN, true},
      {"automation disabled", 2, 2, QOR_DISABLED, QOR_HOST_GOING_DOWN, true},
      {"manual, going down", 2, 2, QOR_MANUAL, QOR_HOST_GOING_DOWN, false},
      {"automatic, going down", 2, 2, QOR_FULLY_AUTOMATIC, QOR_HOST_GOING_DOWN, false},
      {"automatic, ok", 2, 2, QOR_FULLY_AUTOMATIC, QOR_HOST_OK, true},
      {"automatic, entering standby", 2, 2, QOR_FULLY_AUTOMATIC, QOR_HOST_ENTER_STANDBY, true},
   };
   for (const Case& c : cases) {
      QorRecList pending;
      pending.push_back(Brakvel::MakeRef<QorRecommendation>(1, fairnessCpuAvg));
      pending.back()->_action.push_back(
         Brakvel::MakeRef<QorActionPower>(c.poweredOff == 0 ? 2 : c.poweredOff, c.poweredOff == 0, true));
      QorResourceProvider* host = algo->FindResourceProvider(2);
      static_cast<QorRebalHost*>(host)->_snapshotHost->_autoLevel = c.level;
      host->_state = c.state;
      EXPECT_EQ(c.conflict, algo->PendingHostPowerOffNoOnRec(pending, c.asked)) << c.name;
   }
}

// Two hosts of 20000 MHz and 65536 MB; `onFirst` VMs of `mhz` MHz and 3000
// MB demand on host 1 and two on host 2.
QorTest::Cluster MakeTwoHostCluster(int onFirst, float mhz)
{
   ClusterBuilder b;
   b.Host(1, 20000, 65536);
   b.Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (int i = 0; i < onFirst + 2; ++i) {
      const QorId id = 100 + i;
      b.Vm(id, 10, i < onFirst ? 1 : 2, Cpu(), Mem(), 2, 4096).Demand(id, mhz, 3000.0f);
   }
   QorTest::Cluster cluster = b.Build();
   cluster.AllowEveryHost();
   return cluster;
}

TEST(LoadBalancingSevere, TheRetryIsKeptOnlyWhenItLowersTheStars)
{
   // A severe imbalance (the migration rate below the cluster's stars)
   // after a pass whose moves the minimum goodness refused is retried on a
   // copy of the algorithm object whose minimum goodness is 0: a move rates
   // 0 stars (refused) only at a goodness of 0 or less then, where a
   // minimum goodness of 1 leaves every goodness up to the 1-star threshold
   // (0.1 with two hosts) at 0 stars. The copy is kept when it ends with
   // fewer stars; else the run stays as it was and says so.
   struct Case {
      const char* name;
      int onFirst;
      float mhz;
      bool movable;  // else every VM may run only where it runs
      bool improved; // the copy, with fewer stars, is kept
      // Copies so costly (as in the next test) that every move's
      // cost-benefit is below -0.1, and SevereImbalanceDropCostBenefit on:
      // the pass refused moves for their cost-benefit too. A copy that
      // leaves the stars as they were is then retried with the
      // cost-benefit filter relaxed.
      bool costlyCopies = false;
   };
   const Case cases[] = {
      // 6 x 2500 and 2 x 2500 MHz: one move takes 0.125 (a VM's share of a
      // host) off the deviation of 0.25, above the 1-star threshold.
      {"moves above the 1-star threshold", 6, 2500.0f, true, true},
      // 14 x 1000 and 2 x 1000 MHz: a deviation of 0.3 that a move narrows
      // by 0.05 only, under the 1-star threshold.
      {"moves under the 1-star threshold only", 14, 1000.0f, true, true},
      {"nothing can move: the same stars", 6, 2500.0f, false, false},
      {"moves that only a relaxed cost-benefit filter takes", 6, 2500.0f, true, true, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EngineCluster e(MakeTwoHostCluster(c.onFirst, c.mhz));
      e.MeasureAllHosts();
      int stars = 0;
      int threshold = 0;
      e.Algorithm()->ClusterImbalanced(stars, threshold, false);
      ASSERT_GE(stars, 2);
      e.cluster.config->_zabrixRate = stars - 1;
      if (!c.movable) {
         for (int i = 0; i < c.onFirst + 2; ++i) {
            QorVm& vm = *e.cluster.Vm(100 + i);
            QorHostSet own;
            own.AddHostId(vm._runningOn);
            vm._compatSet = own;
         }
      }
      if (c.costlyCopies) {
         SetOption(e, "SevereImbalanceDropCostBenefit", "1");
         for (const QorId id : {1, 2}) {
            e.cluster.Host(id)->_cpuMhz = 100000;
         }
      }
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      if (c.costlyCopies) {
         for (int i = 0; i < c.onFirst + 2; ++i) {
            algo->FindRebalVm(100 + i)->_migrationTime = 3000;
         }
         algo->_CBfiltering.store(true);
      }
      algo->_minGoodness = 1.0f;
      algo->_MGfiltering.store(true);
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      bool budgetHit = false;
      algo->HandleSevereImbalance(budgetHit);
      EXPECT_EQ(c.improved, !algo->_recList.empty());
      EXPECT_EQ(c.improved ? 0u : 1u, log.Count("Could not make progress towards correcting severe load imbalance"));
      // The run's own minimum goodness and filter either way.
      EXPECT_EQ(algo->_minGoodness, 1.0f);
      EXPECT_FALSE(algo->_relaxCostBenefitFilter);
   }
}

TEST(LoadBalancingSevere, RefusalsOfAClearlyNegativeCostBenefitAreCountedWithOrWithoutTheTrace)
{
   // With SevereImbalanceDropCostBenefit on and the filter not relaxed, a
   // move whose cost-benefit is below -0.1 is refused and counted as
   // "CostBenefitFiltering". Copies that cost each host more than its
   // capacity (30% of a 100,000 MHz core) for a migration of 3000 s, longer
   // than the poll interval, squeeze out both hosts' whole loads: about
   // -(loads) / (capacities), below -0.1 for every move. The search that
   // writes no trace and keeps what it finds counts its refusals apart and
   // adds them at its end: the same counts as the traced search.
   int counts[2] = {};
   for (const bool traced : {false, true}) {
      SCOPED_TRACE(traced ? "traced" : "quiet");
      EngineCluster e(MakeTwoHostCluster(6, 2500.0f));
      e.MeasureAllHosts();
      SetOption(e, "SevereImbalanceDropCostBenefit", "1");
      for (const QorId id : {1, 2}) {
         e.cluster.Host(id)->_cpuMhz = 100000;
      }
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      for (int i = 0; i < 8; ++i) {
         algo->FindRebalVm(100 + i)->_migrationTime = 3000;
      }
      QorTest::LogCapture log(traced ? QorTest::LogCapture::kAllLevels : QorTest::LogCapture::kLoggerLevels);
      QorMoveSearchMemo memo;
      QorMoveProp best;
      algo->GetBestMove(true, best, traced ? nullptr : &memo);
      EXPECT_FALSE(best.IsValid());
      const auto found = algo->_lbFaultsHistogram.find("CostBenefitFiltering");
      counts[traced ? 1 : 0] = found == algo->_lbFaultsHistogram.end() ? 0 : found->second._value.load();
   }
   EXPECT_GT(counts[0], 0);
   EXPECT_EQ(counts[0], counts[1]);
}

TEST(LoadBalancingSpare, HostContainsSpareVms)
{
   EngineCluster e(MakeImbalancedCluster(3, 2));
   e.MeasureAllHosts();
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   EXPECT_FALSE(algo->HostContainsSpareVms(algo->FindResourceProvider(1)));
   algo->FindRebalVm(100)->_state = QOR_VM_SPARE;
   EXPECT_TRUE(algo->HostContainsSpareVms(algo->FindResourceProvider(1)));
   EXPECT_FALSE(algo->HostContainsSpareVms(nullptr));
}

TEST(LoadBalancingOverutilized, MoveMustNotOvercommitTheDestination)
{
   // Two hosts of 20000 MHz: host 1 holds VMs of 3000 MHz (0.15 of a host
   // each), host 2 VMs of 1000 MHz. The cluster is not imbalanced, but host 1
   // is over-utilized, so a pass looks for a move off it; without imbalance a
   // move that leaves its destination above a normalized entitlement of 1.0
   // is refused and the run ends.
   struct Case {
      int onHost1;
      int onHost2;
      float load1;
      float load2;
      std::vector<Move> moves;
   };
   const std::vector<Case> cases = {
      // Host 1 only just over its capacity (1.05) still gets a move.
      {7, 17, 1.05f, 0.85f, {{100, 1, 2, 1, fairnessCpuAvg}}},
      // 0.85 + 0.15 = 1.0 on host 2: within its capacity, one move.
      {8, 17, 1.15f, 0.85f, {{103, 1, 2, 2, fairnessCpuAvg}}},
      // 0.90 + 0.15 = 1.05 on host 2: refused, no move.
      {8, 18, 1.10f, 0.90f, {}},
   };
   for (const Case& c : cases) {
      ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      for (int i = 0; i < c.onHost1 + c.onHost2; ++i) {
         const QorId id = 100 + i;
         const bool first = i < c.onHost1;
         b.Vm(id, 10, first ? 1 : 2, Cpu(), Mem(), 2, 1024).Demand(id, first ? 3000.0f : 1000.0f, 500.0f);
      }
      QorTest::Cluster built = b.Build();
      built.AllowEveryHost();
      EngineCluster e(std::move(built));
      e.MeasureAllHosts();
      e.cluster.config->_zabrixRate = 3;
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      int stars = 0;
      int threshold = 0;
      EXPECT_FALSE(algo->ClusterImbalanced(stars, threshold, false)) << c.onHost2;
      EXPECT_FLOAT_EQ(algo->FindResourceProvider(1)->GetNormEntitled(QOR_RESOURCE_CPU, false, 0), c.load1);
      EXPECT_FLOAT_EQ(algo->FindResourceProvider(2)->GetNormEntitled(QOR_RESOURCE_CPU, false, 0), c.load2);
      algo->GetNewPlacement(false, false, true);
      EXPECT_EQ(c.moves, Moves(algo->_recList)) << c.onHost2;
   }
}

// ------------------------------------------------- network-aware balancing

// Three hosts whose loads (normalized entitlements) the cases set directly:
// entitled MHz and MB over a capacity of 1000 of each (but where a case
// says), raw and usable alike.
class LoadBalancingLoads : public ::testing::Test {
protected:
   LoadBalancingLoads() : e(MakeImbalancedCluster(4, 3))
   {
      e.MeasureAllHosts();
      algo = e.Algorithm();
   }

   // Host 2's CPU capacity is cpuCap2.
   void SetLoads(const int cpu[3], const int mem[3], int cpuCap2 = 1000)
   {
      for (QorId id : {1, 2, 3}) {
         QorResourceProvider* host = algo->FindResourceProvider(id);
         for (const QorResource r : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
            const int capacity = id == 2 && r == QOR_RESOURCE_CPU ? cpuCap2 : 1000;
            host->_avgUserAvail[r] = capacity;
            host->_rawCap[r] = capacity;
            host->_entitledSum[r] = (r == QOR_RESOURCE_CPU ? cpu : mem)[id - 1];
         }
      }
   }

   EngineCluster e;
   Brakvel::Ref<QorRebalanceAlgorithm> algo;
};

TEST_F(LoadBalancingLoads, OverutilizedOrPairwiseImbalanced)
{
   // With GoodnessPerStar 250 the raw threshold of a rating is 0.25 per
   // star: IsAnyHostOverutilized(2, false) compares the spread of the
   // hosts' loads with the threshold of rating 1 (0.25), (2, true) with
   // that of rating 2 (0.5). A resource whose largest load (_maxDcRatio,
   // set here as the hosts' largest) passes 1.0 answers true at once; else
   // the loads of the hosts with valid moves are compared, the spread
   // (largest - smallest) at least the threshold answering true. Memory
   // sits at 0.5 on every host (no spread).
   SetOption(e, "GoodnessPerStar", "250");
   struct Case {
      const char* name;
      int cpu[3];
      int cpuCap2;
      bool host1Valid;
      int threshold;
      bool severeOnly;
      bool pairwise;
      bool expected;
   };
   const Case cases[] = {
      // No spread: 0 < 0.25 (a smallest starting at 0 or a largest starting
      // at 1 would see a spread of 0.5).
      {"level", {500, 500, 500}, 1000, true, 2, false, true, false},
      // 3000 / 4000 - 500 / 1000 = 0.25, exactly the threshold; a load
      // counted with one more MHz would give 3001 / 4000 - 501 / 1000 =
      // 0.24925.
      {"spread at the threshold", {500, 3000, 600}, 4000, true, 2, false, true, true},
      // 0.74 - 0.5 = 0.24.
      {"spread under the threshold", {500, 740, 600}, 1000, true, 2, false, true, false},
      // Host 1 (at 0) has no valid moves: 0.6 - 0.5 = 0.1 over hosts 2, 3.
      {"host without valid moves left out", {0, 500, 600}, 1000, false, 2, false, true, false},
      {"host with valid moves counted", {0, 500, 600}, 1000, true, 2, false, true, true},
      // Severe only: rating 2, 0.5.
      {"severe: 0.25 under 0.5", {500, 750, 600}, 1000, true, 2, true, true, false},
      {"severe: 0.5 at 0.5", {250, 750, 600}, 1000, true, 2, true, true, true},
      // Without the pairwise check only a load above 1.0 counts.
      {"no pairwise check", {0, 500, 600}, 1000, true, 2, false, false, false},
      // A load of exactly 1.0 is not over-utilized; 1.001 is.
      {"full host", {1000, 1000, 1000}, 1000, true, 2, false, false, false},
      {"over-utilized host", {1001, 1000, 1000}, 1000, true, 2, false, false, true},
   };
   const int mem[3] = {500, 500, 500};
   for (const Case& c : cases) {
      SetLoads(c.cpu, mem, c.cpuCap2);
      algo->_checkPairwiseImbalance = true;
      algo->SetMovesAvailableOnAllHosts();
      static_cast<QorRebalHost*>(algo->FindResourceProvider(1))->_hasValidMoves = c.host1Valid;
      algo->_checkPairwiseImbalance = c.pairwise;
      algo->_maxDcRatio[QOR_RESOURCE_CPU] = std::max({c.cpu[0] / 1000.0f, c.cpu[1] / (c.cpuCap2 * 1.0f), c.cpu[2] / 1000.0f});
      algo->_maxDcRatio[QOR_RESOURCE_MEM] = 0.5f;
      EXPECT_EQ(c.expected, algo->IsAnyHostOverutilized(c.threshold, c.severeOnly)) << c.name;
   }
}

TEST_F(LoadBalancingLoads, SearchLooksOnlyAtLessLoadedDestinations)
{
   // The search reads the hosts' loads once and moves a VM only toward a
   // host less loaded than its own, as IsSrcMoreLoaded: CPU first, then
   // memory. Host 2 has twice host 1's CPU capacity; VM 100 on host 1. At
   // equal loads (0.5) host 1 is not more loaded than host 2, so the trace
   // shows no candidate of VM 100 toward host 2; a load counted with one
   // more MHz or MB would make host 1 (501 / 1000) look more loaded than
   // host 2 (1001 / 2000).
   struct Case {
      const char* name;
      int cpu1, cpu2, mem1, mem2;
   };
   const Case cases[] = {
      {"CPU equal, memory below", 500, 1000, 400, 500},
      {"CPU below, memory equal", 499, 1000, 500, 1000},
   };
   const std::string vm = algo->FindRebalVm(100)->GetName();
   const std::string toHost2 = " from " + algo->FindResourceProvider(1)->GetName() + " to " +
                               algo->FindResourceProvider(2)->GetName();
   for (const Case& c : cases) {
      const int cpu[3] = {c.cpu1, c.cpu2, 0};
      const int mem[3] = {c.mem1, c.mem2, 0};
      SetLoads(cpu, mem, 2000);
      // Host 2's memory capacity: the same 1000 as host 1's, but for the
      // memory-equal case, 2000.
      algo->FindResourceProvider(2)->_avgUserAvail[QOR_RESOURCE_MEM] = c.mem2 == 1000 ? 2000 : 1000;
      algo->FindResourceProvider(2)->_rawCap[QOR_RESOURCE_MEM] = c.mem2 == 1000 ? 2000 : 1000;
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      QorMoveProp best;
      algo->GetBestMove(true, best);
      int traced = 0;
      bool toward = false;
      for (const QorTest::LogLine& line : log.Lines()) {
         const std::string text = line.Bare();
         if (text.rfind("Balance move: ", 0) == 0) {
            ++traced;
            toward = toward || text.find(" " + vm + toHost2) != std::string::npos;
         }
      }
      EXPECT_GT(traced, 0) << c.name << ": the trace shows the other candidates";
      EXPECT_FALSE(toward) << c.name;
   }
}

TEST_F(LoadBalancingLoads, SourceMoreLoadedByCpuThenMemory)
{
   // IsSrcMoreLoaded (host 1 the source, host 2 the destination): a CPU
   // load above the destination's answers true; otherwise memory decides,
   // above the destination's again. Loads of 1/1000 apart tell a strict
   // comparison from a loose one, and a load counted with one more MHz or
   // MB than entitled from the load itself.
   struct Case {
      const char* name;
      int cpu1, cpu2, mem1, mem2;
      bool expected;
   };
   const Case cases[] = {
      {"all equal", 500, 500, 500, 500, false},
      {"CPU above", 501, 500, 400, 500, true},
      {"CPU below, memory above", 499, 500, 600, 500, true},
      {"CPU equal, memory above", 500, 500, 501, 500, true},
      {"CPU equal, memory below", 500, 500, 499, 500, false},
   };
   for (const Case& c : cases) {
      const int cpu[3] = {c.cpu1, c.cpu2, 0};
      const int mem[3] = {c.mem1, c.mem2, 0};
      SetLoads(cpu, mem);
      EXPECT_EQ(c.expected, algo->IsSrcMoreLoaded(algo->FindResourceProvider(1), algo->FindResourceProvider(2)))
         << c.name;
   }
}

class NetworkAware : public ::testing::Test {
protected:
   NetworkAware() : e(MakeImbalancedCluster(4, 3))
   {
      e.MeasureAllHosts();
      algo = e.Algorithm();
      for (QorId id : {1, 2, 3}) {
         Host(id)._snapshotHost->_totalPnicCapacityMbps = 1000;
      }
   }
   QorRebalHost& Host(QorId id) { return dynamic_cast<QorRebalHost&>(*algo->FindResourceProvider(id)); }

   EngineCluster e;
   Brakvel::Ref<QorRebalanceAlgorithm> algo;
};

TEST_F(NetworkAware, SaturationAboveTheThresholdOnly)
{
   struct Case {
      uint32_t tx, rx, nic;
      bool saturated;
   };
   const Case cases[] = {
      {850, 0, 1000, true},  {800, 0, 1000, false}, {0, 810, 1000, true},
      {809, 0, 1000, false}, {0, 809, 1000, false}, // 80.9 % counts as 80 %
      {5000, 5000, 0, false}, // no NIC capacity known
      {4000000000u, 0, 4000000000u, true}, // 100 %: no overflow in the percentage
      {3000000000u, 0, 4000000000u, false}, // 75 %
   };
   for (const Case& c : cases) {
      Host(2)._netTxMbps = c.tx;
      Host(2)._netRxMbps = c.rx;
      Host(2)._snapshotHost->_totalPnicCapacityMbps = c.nic;
      EXPECT_EQ(c.saturated, algo->IsHostNetSaturated(2)) << c.tx << "/" << c.rx << " of " << c.nic;
   }
   EXPECT_FALSE(algo->IsHostNetSaturated(99));
}

TEST_F(NetworkAware, VmVectorsAndWhatPlacingTakes)
{
   algo->InitHostResVectors();
   QorRebalVm* vm = algo->FindRebalVm(100);
   QorDotResVector v;
   // No traffic and no reservation: the marker 1.0, and placing the VM takes
   // no network share.
   algo->GetVmResVector(vm, v);
   EXPECT_EQ(1.0f, v.netTx);
   EXPECT_EQ(1.0f, v.netRx);
   EXPECT_FLOAT_EQ(static_cast<float>(vm->GetEntitledResource(QOR_RESOURCE_CPU)) / algo->_clusterCpuMhz, v.cpu);
   const QorDotResVector before = *algo->FindHostAvailResVec(3);
   algo->UpdateHostResVector(vm, 3);
   const QorDotResVector after = *algo->FindHostAvailResVec(3);
   EXPECT_EQ(before.netTx, after.netTx);
   EXPECT_EQ(before.netRx, after.netRx);
   EXPECT_FLOAT_EQ(std::max(0.0f, before.cpu - v.cpu), after.cpu);

   // Traffic: shares of the cluster's NIC capacity (3000 Mbps).
   vm->_netTxMbps = 300;
   vm->_netRxMbps = 150;
   algo->GetVmResVector(vm, v);
   EXPECT_FLOAT_EQ(0.1f, v.netTx);
   EXPECT_FLOAT_EQ(0.05f, v.netRx);

   // Totals of a single unit are totals like any other: the shares are the
   // VM's own figures (300 and 150 Mbps of 1 Mbps, its CPU entitlement of
   // 1 MHz).
   algo->_clusterCpuMhz = 1;
   algo->_clusterNetMbps = 1;
   algo->GetVmResVector(vm, v);
   EXPECT_EQ(300.0f, v.netTx);
   EXPECT_EQ(150.0f, v.netRx);
   EXPECT_EQ(static_cast<float>(vm->GetEntitledResource(QOR_RESOURCE_CPU)), v.cpu);

   // Zero cluster totals give zero shares.
   algo->_clusterCpuMhz = 0;
   algo->_clusterMemMB = 0;
   algo->_clusterNetMbps = 0;
   algo->GetVmResVector(vm, v);
   EXPECT_EQ(0.0f, v.cpu);
   EXPECT_EQ(0.0f, v.mem);
   EXPECT_EQ(0.0f, v.netTx);
   EXPECT_EQ(0.0f, v.netRx);
   EXPECT_EQ(nullptr, algo->FindHostAvailResVec(99));
}

TEST_F(NetworkAware, SaturatedDestinationRefusesTransmittingVms)
{
   QorRebalVm* vm = algo->FindRebalVm(100);
   QorMoveProp best;
   const QorMoveProp toHost2(vm, algo->FindResourceProvider(2), fairnessCpuAvg, 0.05f, 2, 0.0f);
   Host(2)._netTxMbps = 900;
   EXPECT_TRUE(algo->CheckForNetworkBestMove(best, toHost2)) << "a VM without traffic may go";
   EXPECT_EQ(toHost2._dest, best._dest);
   vm->_netTxMbps = 10;
   best = QorMoveProp();
   EXPECT_FALSE(algo->CheckForNetworkBestMove(best, toHost2));
   EXPECT_FALSE(best.IsValid());
   EXPECT_FALSE(algo->CheckForNetworkBestMove(best, QorMoveProp()));
}

TEST_F(NetworkAware, RelievingASaturatedSourceWinsUnlessRatedLower)
{
   // VM 100 sends external traffic from host 1, which is saturated; VM 101
   // (also on host 1) does not.
   Host(1)._netTxMbps = 900;
   QorRebalVm* relieving = algo->FindRebalVm(100);
   relieving->_netExtTxMbps = 50;
   QorRebalVm* other = algo->FindRebalVm(101);
   const float small = algo->GetGoodnessThreshold(1) / 2.0f; // rated 0 or 1
   const float large = algo->GetGoodnessThreshold(1) * 2.0f; // rated 2
   ASSERT_GT(algo->RateMoveGoodness(large), algo->RateMoveGoodness(small));

   // Equal ratings: the relieving move wins although its goodness is lower.
   QorMoveProp best(other, algo->FindResourceProvider(3), fairnessCpuAvg, large * 1.1f, 2, 0.0f);
   QorMoveProp relief(relieving, algo->FindResourceProvider(3), fairnessCpuAvg, large, 2, 0.0f);
   EXPECT_TRUE(algo->CheckForNetworkBestMove(best, relief));
   EXPECT_EQ(relieving, best._target);
   // A better-rated plain move does not replace it; a plain move of equal
   // rating does not either.
   QorMoveProp plain(other, algo->FindResourceProvider(3), fairnessCpuAvg, large * 1.5f, 2, 0.0f);
   EXPECT_TRUE(algo->CheckForNetworkBestMove(best, plain));
   EXPECT_EQ(relieving, best._target);
   // A relieving move rated lower than the plain best stays out.
   best = plain;
   QorMoveProp weakRelief(relieving, algo->FindResourceProvider(3), fairnessCpuAvg, small, 0, 0.0f);
   EXPECT_TRUE(algo->CheckForNetworkBestMove(best, weakRelief));
   EXPECT_EQ(other, best._target);
   // Ratings are by the one-star threshold: a goodness between the
   // thresholds of ratings 0 and 1 is rated 1, still lower than the plain
   // best's 2 (rated against the rating-0 threshold it would be 2 and win).
   const float mid = (algo->GetGoodnessThreshold(0) + algo->GetGoodnessThreshold(1)) / 2.0f;
   ASSERT_EQ(1, algo->RateMoveGoodness(mid));
   QorMoveProp midRelief(relieving, algo->FindResourceProvider(3), fairnessCpuAvg, mid, 1, 0.0f);
   EXPECT_TRUE(algo->CheckForNetworkBestMove(best, midRelief));
   EXPECT_EQ(other, best._target);
}

TEST(NetworkAwareSearch, SaturatedHostsInTheBestMoveSearch)
{
   // Host 1 runs VMs 100-104 (2,500 MHz each) and 105 (3,000 MHz): 15,500 of
   // 20,000 MHz; host 2 VMs 106 and 107 (5,000 MHz), host 3 nothing. Every
   // NIC carries 1,000 Mbps, and a host sending 900 is saturated. The
   // emptier host 3 is the better destination, and VM 105's moves are
   // better than the others' (host 1 at 12,500 MHz rather than 13,000), all
   // rated alike (2): without network rules VM 105's move to host 3 is the
   // best.
   struct Case {
      const char* name;
      QorId saturated;   // the saturated host
      QorId relieving;   // a VM of host 1 that sends external traffic, 1 Mbps (0: none)
      bool hostOneSends; // every VM of host 1 sends traffic
      QorId vm, dst;     // the best move
   };
   const Case cases[] = {
      // Only VM 101's moves relieve host 1: its move to host 3 replaces VM
      // 100's of equal rating, and VM 105's better one, rated the same and
      // not relieving, does not replace it.
      {"relieving the source", 1, 101, false, 101, 3},
      // A saturated destination takes VMs that send no traffic...
      {"quiet VMs to a saturated host", 3, 0, false, 105, 3},
      // ...and refuses those that do, which then go to host 2.
      {"sending VMs off a saturated host", 3, 0, true, 105, 2},
   };
   for (const Case& c : cases) {
      ClusterBuilder b;
      for (int h = 1; h <= 3; ++h) {
         b.Host(h, 20000, 65536);
      }
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      for (int i = 0; i < 8; ++i) {
         const QorId id = 100 + i;
         b.Vm(id, 10, i < 6 ? 1 : 2, Cpu(), Mem(), 2, 4096).Demand(id, id == 105 ? 3000.0f : 2500.0f, 3000.0f);
      }
      QorTest::Cluster built = b.Build();
      built.AllowEveryHost();
      EngineCluster e(std::move(built));
      e.MeasureAllHosts();
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      ASSERT_TRUE(e.module->_isNwyxEnabled);
      for (QorId id : {1, 2, 3}) {
         dynamic_cast<QorRebalHost&>(*algo->FindResourceProvider(id))._snapshotHost->_totalPnicCapacityMbps = 1000;
      }
      dynamic_cast<QorRebalHost&>(*algo->FindResourceProvider(c.saturated))._netTxMbps = 900;
      ASSERT_TRUE(algo->IsHostNetSaturated(c.saturated));
      if (c.relieving != 0) {
         algo->FindRebalVm(c.relieving)->_netExtTxMbps = 1; // the least that counts
      }
      for (QorId id = 100; id <= 105 && c.hostOneSends; ++id) {
         algo->FindRebalVm(id)->_netTxMbps = 10;
      }
      QorMoveProp best;
      algo->GetBestMove(true, best);
      ASSERT_TRUE(best.IsValid()) << c.name;
      EXPECT_EQ(best._target, algo->FindRebalVm(c.vm)) << c.name;
      EXPECT_EQ(best._dest, algo->FindResourceProvider(c.dst)) << c.name;
   }
}

TEST_F(NetworkAware, DotProductPlacementPicksTheBestFit)
{
   algo->InitHostResVectors();
   QorRebalVm* vm = algo->FindRebalVm(100);
   vm->_netTxMbps = 100;
   vm->_netRxMbps = 100;
   // Host 3 has the most free network, host 2 the least.
   algo->FindHostAvailResVec(2)->netTx = 0.05f;
   algo->FindHostAvailResVec(2)->netRx = 0.05f;
   algo->FindHostAvailResVec(3)->netTx = 0.3f;
   algo->FindHostAvailResVec(3)->netRx = 0.3f;
   QorMovePropSet candidates;
   candidates.insert(QorMoveProp(vm, algo->FindResourceProvider(2), powerOnVm, 0.2f, 3, 0.0f));
   candidates.insert(QorMoveProp(vm, algo->FindResourceProvider(3), powerOnVm, 0.1f, 3, 0.0f));
   // The two picks, and behind them a valid move that the placement must
   // neither read nor change.
   QorMoveProp picks[3];
   picks[2] = QorMoveProp(vm, algo->FindResourceProvider(1), powerOnVm, 0.3f, 3, 0.0f);
   // The better fit wins; the hint host's candidate is the second pick but
   // fits worse, so the answer is 1.
   EXPECT_EQ(1, algo->GetDotVmPlacement(vm, candidates, 2, picks));
   EXPECT_EQ(3u, picks[0]._dest->GetId());
   EXPECT_EQ(2u, picks[1]._dest->GetId());
   // A destination without free cpu: goodness decides between the two.
   algo->FindHostAvailResVec(3)->cpu = 0.0f;
   EXPECT_EQ(1, algo->GetDotVmPlacement(vm, candidates, 2, picks));
   EXPECT_EQ(2u, picks[0]._dest->GetId());
   // Host 3 fits better overall, the hint host 2 better on the network:
   // answer 2.
   for (QorId id : {2, 3}) {
      QorDotResVector& host = *algo->FindHostAvailResVec(id);
      host.cpu = id == 3 ? 0.9f : 0.5f;
      host.mem = 0.5f;
      host.netTx = id == 3 ? 0.2f : 0.3f;
      host.netRx = host.netTx;
   }
   EXPECT_EQ(2, algo->GetDotVmPlacement(vm, candidates, 2, picks));
   EXPECT_EQ(3u, picks[0]._dest->GetId());
   EXPECT_EQ(2u, picks[1]._dest->GetId());
   // Hosts 2 and 3 alike: equal product sums, so the later candidate (host
   // 3, the lower goodness) takes the first pick; the hint host 2 has an
   // equal network product, which is enough: answer 2.
   for (QorId id : {2, 3}) {
      QorDotResVector& host = *algo->FindHostAvailResVec(id);
      host.cpu = 0.5f;
      host.mem = 0.5f;
      host.netTx = 0.3f;
      host.netRx = 0.3f;
   }
   EXPECT_EQ(2, algo->GetDotVmPlacement(vm, candidates, 2, picks));
   EXPECT_EQ(3u, picks[0]._dest->GetId());
   EXPECT_EQ(2u, picks[1]._dest->GetId());
   // A hint host that is none of the candidates: no second pick, although
   // the picks still hold the last call's (the caller takes every valid
   // pick).
   EXPECT_EQ(1, algo->GetDotVmPlacement(vm, candidates, 99, picks));
   EXPECT_EQ(3u, picks[0]._dest->GetId());
   EXPECT_FALSE(picks[1].IsValid());
   // Neither host has free network: goodness decides (host 2), and the
   // best's network product is 0, as large as a hint's that has none; still
   // no second pick and the answer 1.
   for (QorId id : {2, 3}) {
      algo->FindHostAvailResVec(id)->netTx = 0.0f;
      algo->FindHostAvailResVec(id)->netRx = 0.0f;
   }
   EXPECT_EQ(1, algo->GetDotVmPlacement(vm, candidates, 99, picks));
   EXPECT_EQ(2u, picks[0]._dest->GetId());
   EXPECT_FALSE(picks[1].IsValid());
   EXPECT_EQ(1u, picks[2]._dest->GetId());
}

} // namespace
